// A small directory server for the lookup tests: it speaks the FTP dialogue
// and the query formats on one loopback address, holds records per query
// kind, answers each exchange as scripted, and logs what it saw. It serves
// connections one after the other on its own thread and stops by itself
// after a time limit at the latest.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "query/query_formats.h"

namespace tov::test {

// How the server answers one RETR. Unset members take the answer of a
// well-behaved server: Total is the number of records held of the kind, and
// the page holds what is left from Start, at most the Count asked for.
struct ExchangeScript {
    std::optional<int32_t> total;       // Total in the response header
    std::optional<int> sent;            // records sent after the header
    std::optional<uint32_t> announced;  // Count in the header (default: sent)
    int retrReply = 150;                // any other code: no response at all
};

struct DialogueScript {
    std::string greeting = "220 directory server ready\r\n";  // empty: close at once
    int userReply = 331;
    std::string expectedUser = "aa";
    std::string expectedPassword = "zq";  // another password is answered with 530
};

// One exchange as the server decoded it.
struct ExchangeSeen {
    uint32_t kind = 0;
    int32_t start = 0;
    uint32_t count = 0;
    int32_t flags = 0;
    DirRecord query{};
    size_t retrLineLength = 0;
};

// The record the server holds at index of kind unless a test set its own:
// distinct text in every field, so tests can tell records apart.
DirRecord MakeRecord(uint32_t kind, int index);
// "P7" or "S12": the Name of MakeRecord(kind, index).
std::string RecordName(uint32_t kind, int index);

class DirectoryTestServer {
public:
    // address: a loopback address of the test's own, port 21 unless told.
    explicit DirectoryTestServer(std::string address, uint16_t port = 21);
    ~DirectoryTestServer();
    DirectoryTestServer(const DirectoryTestServer&) = delete;
    DirectoryTestServer& operator=(const DirectoryTestServer&) = delete;

    // Configure before Start.
    void SetDialogue(const DialogueScript& dialogue) { m_dialogue = dialogue; }
    // Records held of a kind: held records MakeRecord(kind, i), unless replaced.
    void SetHeld(uint32_t kind, int count) { m_held[kind] = count; }
    void SetRecord(uint32_t kind, int index, const DirRecord& record);
    // Script for the exchange with this number, counted from 0 over all
    // connections.
    void SetExchange(int number, const ExchangeScript& script) { m_scripts[number] = script; }

    // Binds and starts serving. False with errno set when the address cannot
    // be bound (EACCES for port 21 without the right to bind it).
    bool Start();
    // Stops serving and waits for the thread; also done by the destructor.
    void Stop();

    // The port the control connection listens on (useful when asked for 0).
    uint16_t Port() const { return m_boundPort; }
    std::string Address() const { return m_address; }

    int Connections() const;
    std::vector<std::string> Commands() const;  // command words received, in order
    std::vector<std::string> Users() const;     // arguments of USER
    std::vector<ExchangeSeen> Exchanges() const;
    // Names of the records sent, in order, over all exchanges.
    std::vector<std::string> SentNames() const;

private:
    void Serve();
    void ServeSession(int control);
    bool HandleRetr(int control, int data, const std::string& argument);
    DirRecord RecordAt(uint32_t kind, int index) const;

    std::string m_address;
    uint16_t m_port;
    uint16_t m_boundPort = 0;
    DialogueScript m_dialogue;
    std::map<uint32_t, int> m_held;
    std::map<std::pair<uint32_t, int>, DirRecord> m_records;
    std::map<int, ExchangeScript> m_scripts;

    int m_listen = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};

    mutable std::mutex m_mutex;
    int m_connections = 0;
    int m_exchangeNumber = 0;
    std::vector<std::string> m_commands;
    std::vector<std::string> m_users;
    std::vector<ExchangeSeen> m_exchanges;
    std::vector<std::string> m_sentNames;
};

}  // namespace tov::test
