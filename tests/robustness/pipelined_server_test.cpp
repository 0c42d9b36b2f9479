// Servers that take pipelined commands in their own way. One answers the
// PASV sent ahead while the transfer still runs, before the transfer's
// closing reply; another throws away every command it has not answered yet.
// With pipelining on, a listing must still give what it gives step by step.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DllTovFtpCtrl.h"
#include "query/peer_formats.h"
#include "tests/robustness/call_harness.h"
#include "tests/robustness/fault_plan.h"
#include "tests/support/fake_ftp_server.h"

namespace tovtest {
namespace {

std::vector<tov::DirRecord> Records(int from, int to) {
    std::vector<tov::DirRecord> records;
    for (int tag = from; tag <= to; ++tag) records.push_back(TaggedRecord(tag));
    return records;
}

// A response as the data connection carries it, under one key.
std::string Page(int32_t total, const std::vector<tov::DirRecord>& records) {
    constexpr uint8_t kKey = 0x5A;
    std::string bytes(tov::kQueryHeaderSize + records.size() * tov::kWireRecordSize, '\0');
    auto* wire = reinterpret_cast<uint8_t*>(&bytes[0]);
    tov::EncodeResponseHeader(wire, 0, total, 0, static_cast<uint32_t>(records.size()), kKey);
    for (size_t i = 0; i < records.size(); ++i) {
        tov::EncodeDirRecord(wire + tov::kQueryHeaderSize + i * tov::kWireRecordSize, records[i],
                             kKey);
    }
    return bytes;
}

// One exchange whose PASV has been answered: RETR, 150, the page, 226.
Script& Transfer(Script& script, const std::string& page) {
    return script.Expect("RETR ")
        .AcceptData()
        .Send("150 here it comes\r\n")
        .SendData(page)
        .CloseData()
        .Send("226 done\r\n");
}

GroupCall Listing(FakeFtpServer& server, const std::vector<tov::DirRecord>& records,
                  int expectedCount) {
    const Endpoint endpoint{server.Address(), server.Port(), true};
    return CallGetGroupList(endpoint, "group", records.size() + 4, records, expectedCount);
}

// Wire order 150, 227, 226: the 227 answers the PASV that went out with
// RETR and must not be taken as the transfer's closing reply.
TEST(PipelinedServer, AnswersTheEarlyPassiveBeforeTheClosingReply) {
    const std::vector<tov::DirRecord> records = Records(1, 3);
    FakeFtpServer server("127.0.9.1");
    Script script;
    script.Login()
        .Pasv()
        .Expect("RETR ")
        .AcceptData()
        .Send("150 here it comes\r\n")
        .SendData(Page(3, records))
        .CloseData()
        .Pasv()  // the PASV sent with RETR, answered while 226 is still owed
        .Send("226 done\r\n");
    Transfer(script, Page(0, {})).ExpectClose();
    server.Play(script);
    const GroupCall call = Listing(server, records, 3);
    server.Wait();
    EXPECT_EQ(call.result, TOV_RESULT_OK);
    EXPECT_EQ(call.count, 3);
    EXPECT_EQ(call.problem, "");
    EXPECT_EQ(server.Failure(), "");
}

// Plays the two sessions; the listing must give every record, as the
// step-by-step dialogue does, over exactly those two connections.
void ListsAllAfterOneFreshSession(FakeFtpServer& server, const std::vector<Script>& sessions,
                                  const std::vector<tov::DirRecord>& records) {
    server.Play(sessions);
    const GroupCall call = Listing(server, records, static_cast<int>(records.size()));
    server.Wait();
    EXPECT_EQ(call.result, TOV_RESULT_OK);
    EXPECT_EQ(call.count, static_cast<int>(records.size()));
    EXPECT_EQ(call.problem, "");
    EXPECT_EQ(server.ConnectionsAccepted(), 2);
}

// A server that throws away every command it has not answered yet: the
// call is not told so, it only waits in vain for the reply. It goes on,
// once, on a fresh session without pipelining, from the step that was lost.
TEST(PipelinedServer, ThrowsAwayCommandsItHasNotAnswered) {
    const std::vector<tov::DirRecord> records = Records(1, 23);
    const std::vector<tov::DirRecord> first(records.begin(), records.begin() + 20);
    const std::vector<tov::DirRecord> rest(records.begin() + 20, records.end());

    FakeFtpServer::Options options;
    options.readWaitMillis = 15000;  // the client waits 10 s for the lost reply
    options.runLimitMillis = 60000;

    // Lost with the login: PASS and PASV of USER, PASS, PASV.
    {
        SCOPED_TRACE("the login");
        FakeFtpServer server("127.0.9.2", 0, options);
        Script dropping;
        dropping.Send("220 ready\r\n").Reply("USER", "331 password\r\n").ExpectClose();
        Script recovered;
        recovered.Login().Pasv();
        Transfer(recovered, Page(23, first)).Pasv();
        Transfer(recovered, Page(23, rest)).Pasv();
        Transfer(recovered, Page(0, {})).ExpectClose();
        ListsAllAfterOneFreshSession(server, {dropping, recovered}, records);
    }
    // Lost with a transfer: the PASV that went out with RETR.
    {
        SCOPED_TRACE("a transfer");
        FakeFtpServer server("127.0.9.3", 0, options);
        Script dropping;
        dropping.Login().Pasv();
        Transfer(dropping, Page(23, first)).ExpectClose();
        Script recovered;
        recovered.Login().Pasv();
        Transfer(recovered, Page(23, rest)).Pasv();
        Transfer(recovered, Page(0, {})).ExpectClose();
        ListsAllAfterOneFreshSession(server, {dropping, recovered}, records);
        // USER, PASS, then PASV and RETR for the records from the 21st on
        // and for the second kind.
        EXPECT_EQ(server.Lines(1).size(), 6u);
    }
}

}  // namespace
}  // namespace tovtest
