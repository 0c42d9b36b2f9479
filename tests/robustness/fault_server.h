// A directory server for robustness tests that plays one session from a
// plan and can break it at an exact place: cut the control or the data
// connection after a given number of bytes (counted over everything the
// session sends on that kind of connection), go silent there instead, or
// answer one reply of the dialogue with a wrong text.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "query/query_formats.h"

namespace tovtest {

// What the server answers to the n-th RETR of a session.
struct PlannedResponse {
    int32_t total = 0;
    // Count in the header; by default the number of records sent.
    int64_t count = -1;
    std::vector<tov::DirRecord> records;
};

enum class FaultKind {
    None,
    CutControl,     // control: send `offset` bytes in all, then end the session
    CutData,        // data: send `offset` bytes over all data connections, then close
    SilentControl,  // control: send `offset` bytes, then hold everything open, silent
    SilentData,     // data: the same on the data connections
    WrongReply,     // reply number `replyIndex` becomes `wrongReply`
};

struct Fault {
    FaultKind kind = FaultKind::None;
    size_t offset = 0;
    // Replies in order: 0 greeting, 1 to USER, 2 to PASS, then for each
    // exchange 3 + 3i the 227, 4 + 3i the 150, 5 + 3i the closing reply.
    int replyIndex = -1;
    std::string wrongReply;
};

// The replies of a session without faults, as the server sends them.
struct DialogueText {
    static constexpr const char* kGreeting = "220 directory ready\r\n";
    static constexpr const char* kUserOk = "331 password required\r\n";
    static constexpr const char* kPassOk = "230 logged in\r\n";
    static constexpr const char* kTransferStarts = "150 sending records\r\n";
    static constexpr const char* kTransferDone = "226 transfer complete\r\n";
};

// One RETR as the server understood it.
struct SeenRequest {
    uint32_t kind = 0;
    int32_t start = 0;
    int32_t maxCount = 0;
    tov::DirRecord query{};
};

// What one session did, for the test to check once it has ended.
struct SessionReport {
    bool accepted = false;
    // The client closed the control connection (and every data connection)
    // by the time the session ended: nothing of the call was left open.
    bool clientClosedEverything = true;
    std::string problem;  // a protocol fault seen from the server's side
    std::vector<SeenRequest> requests;
    size_t controlBytesSent = 0;
    size_t dataBytesSent = 0;
};

class FaultServer {
public:
    // Listens on `address` (dotted text) and `port` (0: any free port).
    // False when the address cannot be bound (for instance port 21 as a
    // user without the right to it).
    bool Listen(const char* address, uint16_t port);
    ~FaultServer();
    uint16_t Port() const { return m_port; }
    const std::string& Address() const { return m_address; }

    // Serves exactly one session in the background with `plan` and `fault`.
    void Begin(std::vector<PlannedResponse> plan, Fault fault);
    // Waits for that session to end and returns what it did.
    SessionReport End();

    // The bytes a session without faults sends on the control connection,
    // for `exchanges` exchanges, from a server on `address`. Every data port
    // has three digits in both halves, so the length is that of any session.
    static std::string ControlScript(const std::string& address, size_t exchanges);
    // The bytes of every data connection of the plan, back to back.
    static std::string DataScript(const std::vector<PlannedResponse>& plan);

private:
    void Serve(const std::vector<PlannedResponse>& plan, const Fault& fault, SessionReport* report);
    static std::string PassiveReply(in_addr addr, uint16_t port);

    int m_listener = -1;
    uint16_t m_port = 0;
    std::string m_address;
    in_addr m_addr{};
    std::thread m_thread;
    SessionReport m_report;
};

// A record with every text field set from `tag`, Id24 in lower case, and
// bytes after the NUL of Address, so that any copy rule that slips shows.
tov::DirRecord MakeRecord(int tag);

}  // namespace tovtest
