// One session of a robustness test: what the server answers to each RETR
// (the plan) and the one place where it breaks (the fault), played by the
// fake FTP server with a directory responder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/query_formats.h"
#include "tests/support/directory_responder.h"
#include "tests/support/fake_ftp_server.h"

namespace tov::test {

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
    CutData,        // data: cut the data connection that would carry byte `offset` + 1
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

// One RETR as the server understood it.
struct SeenRequest {
    uint32_t kind = 0;
    int32_t start = 0;
    int32_t maxCount = 0;
};

// What one session did, for the test to check once it has ended.
struct SessionReport {
    bool accepted = false;
    // A fault seen from the server's side, a connection the client left
    // open after the call included; empty when there was none.
    std::string problem;
    std::vector<SeenRequest> requests;
};

// Plays exactly one session of `plan` with `fault` on `server`, in the
// background; EndSession waits for it.
class FaultSession {
public:
    FaultSession(FakeFtpServer& server, const std::vector<PlannedResponse>& plan,
                 const Fault& fault);
    SessionReport End();

private:
    FakeFtpServer& m_server;
    std::shared_ptr<DirectoryResponder> m_directory = std::make_shared<DirectoryResponder>();
};

// The bytes a session without faults sends on the control connection, for
// `exchanges` exchanges, from a server on `address`. Every data port has
// three digits in both halves, so the length is that of any session.
std::string ControlScript(const std::string& address, size_t exchanges);
// The bytes of every data connection of the plan, back to back.
std::string DataScript(const std::vector<PlannedResponse>& plan);

// A record with every text field set from `tag`, Id24 in lower case, and
// bytes after the NUL of Address, so that any copy rule that slips shows.
tov::DirRecord TaggedRecord(int tag);

}  // namespace tov::test
