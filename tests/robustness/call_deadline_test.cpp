// Servers that trickle: one byte at a time, each well inside the 10 s
// silence limit, for as long as they like. No greeting, login reply or
// exchange may take more than 30 s in all, and with a CallTimeout the whole
// call ends by it, whatever the server does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "DllTovFtpCtrl.h"
#include "lookup/entry_array_sink.h"
#include "lookup/lookup_runner.h"
#include "query/peer_formats.h"
#include "query/query_formats.h"
#include "tests/support/fake_ftp_server.h"

namespace tovtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPauseMs = 1000;
// The 30 s step limit, with room for the call's own work on a slow build.
constexpr int64_t kStepBoundMs = 30000 + 3000;

// Sends text one byte per pause, on the control connection or the data one.
Script& Trickle(Script& script, const std::string& text, bool data = false) {
    for (char c : text) {
        if (data) {
            script.SendData(std::string(1, c));
        } else {
            script.Send(std::string(1, c));
        }
        script.Silence(kPauseMs);
    }
    return script;
}

// A response of `records` empty-named records that announces them all.
std::string Page(uint32_t records) {
    std::string bytes(tov::kQueryHeaderSize + records * tov::kWireRecordSize, '\0');
    auto* wire = reinterpret_cast<uint8_t*>(&bytes[0]);
    tov::EncodeResponseHeader(wire, 0, static_cast<int32_t>(records), 0, records, 0x33);
    tov::DirRecord record{};
    for (uint32_t i = 0; i < records; ++i) {
        tov::EncodeDirRecord(wire + tov::kQueryHeaderSize + i * tov::kWireRecordSize, record, 0x33);
    }
    return bytes;
}

enum class Where { Greeting, UserReply, PassiveReply, TransferReply, Record, ClosingReply };

struct TrickleCase {
    const char* name;
    Where where;
    int expectedResult;
};

const TrickleCase kCases[] = {
    {"Greeting", Where::Greeting, TOV_RESULT_NO_SESSION},
    {"UserReply", Where::UserReply, TOV_RESULT_NO_SESSION},
    {"PassiveReply", Where::PassiveReply, TOV_RESULT_FAILED},
    {"TransferReply", Where::TransferReply, TOV_RESULT_FAILED},
    {"Record", Where::Record, TOV_RESULT_FAILED},
    // The exchange keeps its records, but the control connection is closed:
    // the second kind cannot be asked.
    {"ClosingReply", Where::ClosingReply, TOV_RESULT_FAILED},
};

// A server that trickles at `where` far longer than any limit.
Script Trickling(Where where) {
    const std::string endless(60, 'x');
    Script script;
    if (where == Where::Greeting) return Trickle(script.Send("220-"), endless);
    script.Send("220 ready\r\n");
    if (where == Where::UserReply) return Trickle(script.Expect("USER").Send("331-"), endless);
    script.Reply("USER", "331 password\r\n").Reply("PASS", "230 in\r\n");
    if (where == Where::PassiveReply) return Trickle(script.Expect("PASV").Send("227-"), endless);
    script.Pasv().Expect("RETR ").AcceptData();
    if (where == Where::TransferReply) return Trickle(script.Send("150-"), endless);
    script.Send("150 here\r\n");
    if (where == Where::Record) {
        const std::string page = Page(1);
        script.SendData(page.substr(0, tov::kQueryHeaderSize + 100));
        return Trickle(script, page.substr(tov::kQueryHeaderSize + 100), true);
    }
    script.SendData(Page(0)).CloseData();
    Trickle(script.Send("226-"), endless);
    return script;
}

struct Outcome {
    int result = -1;
    int64_t elapsedMs = 0;
};

Outcome List(const std::string& address, const TrickleCase& c, tov::Deadline callDeadline) {
    FakeFtpServer::Options options;
    options.runLimitMillis = 90000;
    options.readWaitMillis = 40000;
    FakeFtpServer server(address, 0, options);
    server.Play(Trickling(c.where));
    tov::LookupTarget target{server.Address().c_str(), server.Port(), "aa", "zq"};
    target.callDeadline = callDeadline;
    int count = -1;
    GroupEntry entries[4];
    tov::EntryArraySink sink(&count, entries);
    const auto begin = Clock::now();
    Outcome outcome;
    outcome.result = tov::RunGroupListing(target, "group", sink);
    outcome.elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
    server.Stop();
    return outcome;
}

class TricklingServer : public testing::TestWithParam<size_t> {};

// By default the step that trickles ends within its 30 s, as silence would
// end it, with the same result.
TEST_P(TricklingServer, EndsTheStepWithinThirtySeconds) {
    const TrickleCase& c = kCases[GetParam()];
    const Outcome outcome = List("127.0.10." + std::to_string(1 + GetParam()), c, tov::Deadline());
    EXPECT_EQ(outcome.result, c.expectedResult);
    EXPECT_GE(outcome.elapsedMs, 29000);
    EXPECT_LT(outcome.elapsedMs, kStepBoundMs);
}

// With CallTimeout=5 the whole call ends within 6 s.
TEST_P(TricklingServer, EndsTheCallByItsCallTimeout) {
    const TrickleCase& c = kCases[GetParam()];
    const Outcome outcome =
        List("127.0.10." + std::to_string(20 + GetParam()), c, tov::Deadline::After(5000));
    EXPECT_EQ(outcome.result, c.expectedResult);
    EXPECT_LT(outcome.elapsedMs, 6000);
}

INSTANTIATE_TEST_SUITE_P(Robustness, TricklingServer,
                         testing::Range<size_t>(0, sizeof kCases / sizeof kCases[0]),
                         [](const testing::TestParamInfo<size_t>& p) {
                             return std::string(kCases[p.param].name);
                         });

}  // namespace
}  // namespace tovtest
