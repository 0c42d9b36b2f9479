// What a directory server answers, without sockets: the login dialogue, and
// each RETR answered from records held per query kind. The fake FTP server's
// Serve step asks it for every reply and sends what it says; tests configure
// it before the server plays and read its log afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/query_formats.h"

namespace tov::test {

// When the closing reply of a transfer goes out.
enum class Closing {
    AfterTransfer,     // at once, as a real server sends it: 226, or 426 when the data was cut
    AfterNextCommand,  // held back until the client's next command has arrived
    None,              // never
};

// How the server answers one RETR. Unset members take the answer of a
// well-behaved server: Total is the number of records held of the kind, and
// the page holds what is left from Start, at most the Count asked for.
struct ExchangeScript {
    std::optional<int32_t> total;       // Total in the response header
    std::optional<int> sent;            // records sent after the header
    std::optional<uint32_t> announced;  // Count in the header (default: sent); more is a cut
    // The records sent, in place of those held (Total then defaults to their number).
    std::optional<std::vector<tov::DirRecord>> records;
    int retrReply = 150;  // any other code: that reply and no transfer
    Closing closing = Closing::AfterTransfer;
};

// The replies of a session without faults.
struct DialogueText {
    static constexpr const char* kGreeting = "220 directory ready\r\n";
    static constexpr const char* kUserOk = "331 password required\r\n";
    static constexpr const char* kPassOk = "230 logged in\r\n";
    static constexpr const char* kPassRefused = "530 login incorrect\r\n";
    static constexpr const char* kPasvWording = "227 Entering Passive Mode (%s)\r\n";
    static constexpr const char* kTransferStarts = "150 sending records\r\n";
    static constexpr const char* kTransferDone = "226 transfer complete\r\n";
    static constexpr const char* kTransferCut = "426 connection closed; transfer aborted\r\n";
};

struct DialogueScript {
    std::string greeting = DialogueText::kGreeting;  // empty: close at once
    int userReply = 331;
    std::string expectedUser = "aa";
    std::string expectedPassword = "zq";  // another user or password is answered with 530
};

// One exchange as the server decoded it.
struct ExchangeSeen {
    uint32_t kind = 0;
    int32_t start = 0;
    uint32_t count = 0;
    int32_t flags = 0;
    tov::DirRecord query{};
    size_t retrLineLength = 0;  // CR LF included
};

// What the server does for one RETR.
struct RetrAnswer {
    bool wellFormed = false;  // the argument decoded to a request
    std::string reply;        // the answer to RETR
    bool transfer = false;    // data follows the reply
    std::string data;         // the data connection's bytes
    bool cut = false;         // the data stops short of what the header announced
    Closing closing = Closing::AfterTransfer;
};

// The record the server holds at index of kind unless a test set its own:
// distinct text in every field, so tests can tell records apart.
tov::DirRecord MakeRecord(uint32_t kind, int index);
// "P7" or "S12": the Name of MakeRecord(kind, index).
std::string RecordName(uint32_t kind, int index);

class DirectoryResponder {
public:
    // Configure before the server plays.
    void SetDialogue(const DialogueScript& dialogue) { m_dialogue = dialogue; }
    void SetHeld(uint32_t kind, int count) { m_held[kind] = count; }
    void SetRecord(uint32_t kind, int index, const tov::DirRecord& record);
    // Script for the exchange with this number, counted from 0 over all
    // connections.
    void SetExchange(int number, const ExchangeScript& script) { m_scripts[number] = script; }
    // Script for every exchange of a kind that has no numbered script.
    void SetKindExchange(uint32_t kind, const ExchangeScript& script) {
        m_kindScripts[kind] = script;
    }
    // Reply number `index` of a connection (0 the greeting, then one per
    // command, the closing reply of a transfer counted too) goes out as
    // `text` instead. A replaced 150 starts no transfer.
    void ReplaceReply(int index, std::string text) { m_replaced = {index, std::move(text)}; }

    const DialogueScript& Dialogue() const { return m_dialogue; }
    // The answer to USER, PASS or any other command but PASV and RETR.
    std::string Answer(const std::string& line);
    RetrAnswer Retr(const std::string& line);
    // Every reply goes out through here: counted, and replaced when asked.
    // `replaced` tells whether it was.
    std::string Reply(const std::string& text, bool* replaced = nullptr);
    // A new connection: its replies are counted from 0 and it logs in afresh.
    void BeginConnection();

    // The log, over all connections.
    std::vector<ExchangeSeen> Exchanges() const;
    // Names of the records sent, in order, over all exchanges.
    std::vector<std::string> SentNames() const;

private:
    tov::DirRecord RecordAt(uint32_t kind, int index) const;

    DialogueScript m_dialogue;
    std::map<uint32_t, int> m_held;
    std::map<std::pair<uint32_t, int>, tov::DirRecord> m_records;
    std::map<int, ExchangeScript> m_scripts;
    std::map<uint32_t, ExchangeScript> m_kindScripts;
    std::pair<int, std::string> m_replaced{-1, ""};

    std::string m_user;
    int m_replyIndex = 0;
    uint8_t m_responseKey = 0x3C;

    mutable std::mutex m_mutex;  // the log, read by the test's thread
    int m_exchangeNumber = 0;
    std::vector<ExchangeSeen> m_exchanges;
    std::vector<std::string> m_sentNames;
};

}  // namespace tov::test
