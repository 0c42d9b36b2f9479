// Servers that go silent at the worst moments, and servers whose pages
// never add up. A silent server must cost the call no more than the 10 s
// receive limit of the step it stalls; a server whose pages do not add up
// to its total must not keep a listing going or write past that total.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DllTovFtpCtrl.h"
#include "tests/robustness/call_harness.h"
#include "tests/robustness/fault_plan.h"
#include "tests/robustness/sweep_runner.h"

namespace tov::test {
namespace {

// One stalled step: 10 s of silence and the call's own work, with room for
// a slow sanitizer build; a call that waited on two steps would take 20 s.
constexpr long kOneStepBoundMs = 16000;

struct SilentCase {
    const char* name;
    bool groupList;
    FaultKind kind;
    // Where the server falls silent: bytes of the control script (or of the
    // data), counted from the start of the reply (or response) named here.
    int reply;  // control: the reply index; data: the exchange
    size_t into;
    int expectedResult;
    int expectedCount;
};

const SilentCase kSilentCases[] = {
    {"InGreeting", false, FaultKind::SilentControl, 0, 0, TOV_RESULT_NO_SESSION, 0},
    {"InsideGreetingLine", false, FaultKind::SilentControl, 0, 7, TOV_RESULT_NO_SESSION, 0},
    {"InsideUserReplyLine", false, FaultKind::SilentControl, 1, 2, TOV_RESULT_NO_SESSION, 0},
    {"InsidePassiveReplyLine", true, FaultKind::SilentControl, 3, 30, TOV_RESULT_FAILED, 0},
    {"InsideTransferReplyLine", true, FaultKind::SilentControl, 7, 3, TOV_RESULT_FAILED, 20},
    {"InsideHeader", true, FaultKind::SilentData, 0, 20, TOV_RESULT_FAILED, 0},
    {"InsideRecord", true, FaultKind::SilentData, 0, 40 + 580 * 3 + 100, TOV_RESULT_FAILED, 0},
    {"InsideSecondPageHeader", true, FaultKind::SilentData, 1, 39, TOV_RESULT_FAILED, 20},
    // The closing reply is not needed: the listing still succeeds.
    {"InsideLastClosingReply", true, FaultKind::SilentControl, 11, 4, TOV_RESULT_OK, 23},
    // A control connection whose receive timed out is closed, so the second
    // kind is not asked on it (which would wait a second time).
    {"InsideFirstTransferReply", false, FaultKind::SilentControl, 4, 3, TOV_RESULT_FAILED, 0},
};

size_t Offset(const Scenario& s, const SilentCase& c) {
    if (c.kind == FaultKind::SilentData) {
        size_t offset = 0;
        for (int i = 0; i < c.reply; ++i) {
            offset += DataScript({s.plan[static_cast<size_t>(i)]}).size();
        }
        return offset + c.into;
    }
    const std::string script = ControlScript(SweepAddress(8, 0), s.plan.size());
    size_t offset = 0;
    for (int line = 0; line < c.reply; ++line) offset = script.find('\n', offset) + 1;
    return offset + c.into;
}

class SilentServer : public ::testing::TestWithParam<size_t> {};

TEST_P(SilentServer, EndsWithinTheStepBound) {
    const SilentCase& c = kSilentCases[GetParam()];
    const Scenario s = c.groupList ? GroupScenario() : AddressScenario();
    // Each case has an address of its own, so ctest can run them together.
    const std::string address = SweepAddress(8, static_cast<int>(GetParam()));
    const bool exports = CanBindPort21(address.c_str());
    const int descriptorsBefore = CountOpenDescriptors();
    {
        FakeFtpServer server(address, exports ? 21 : 0);
        ASSERT_TRUE(server.Listening());
        const Endpoint endpoint{address, server.Port()};
        Fault fault;
        fault.kind = c.kind;
        fault.offset = Offset(s, c);
        FaultSession session(server, s.plan, fault);
        long elapsed = 0;
        if (c.groupList) {
            GroupCall call = CallGetGroupList(endpoint, "group", s.records.size() + 4, s.records,
                                              c.expectedCount);
            EXPECT_EQ(call.result, c.expectedResult);
            EXPECT_EQ(call.problem, "");
            elapsed = static_cast<long>(call.elapsed.count());
        } else {
            AddressCall call = CallGetAddress(endpoint, "user-7", "secret", s.address);
            EXPECT_EQ(call.result, c.expectedResult);
            EXPECT_EQ(call.problem, "");
            elapsed = static_cast<long>(call.elapsed.count());
        }
        EXPECT_LT(elapsed, kOneStepBoundMs);
        SessionReport report = session.End();
        EXPECT_EQ(report.problem, "");
    }
    EXPECT_EQ(CountOpenDescriptors(), descriptorsBefore);
}

INSTANTIATE_TEST_SUITE_P(Robustness, SilentServer,
                         ::testing::Range<size_t>(0, sizeof kSilentCases / sizeof kSilentCases[0]),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                             return std::string(kSilentCases[param.param].name);
                         });

// Pages that never reach the total, or overshoot it.
struct UnevenCase {
    const char* name;
    std::vector<PlannedResponse> plan;
    int expectedResult;
    int expectedCount;
    size_t maxExchanges;
};

std::vector<tov::DirRecord> Records(int from, int to) {
    std::vector<tov::DirRecord> records;
    for (int tag = from; tag <= to; ++tag) records.push_back(TaggedRecord(tag));
    return records;
}

TEST(UnevenPages, EveryPassIsBounded) {
    std::vector<UnevenCase> cases;
    // A total that is never delivered: empty pages for as long as asked.
    cases.push_back({"EmptyPagesForever",
                     std::vector<PlannedResponse>(200, PlannedResponse{45, -1, {}}),
                     TOV_RESULT_FAILED, 0, 1});
    // Twenty records against a total of five.
    cases.push_back({"MoreRecordsThanTotal",
                     {PlannedResponse{5, -1, Records(1, 20)}},
                     TOV_RESULT_FAILED,
                     5,
                     1});
    // A second page that lowers the total below what has arrived.
    cases.push_back(
        {"TotalLoweredBelowCount",
         {PlannedResponse{45, -1, Records(1, 20)}, PlannedResponse{10, -1, Records(21, 40)}},
         TOV_RESULT_FAILED,
         20,
         2});
    // Records announced but never sent: the header promises more than arrives.
    cases.push_back(
        {"CountAboveRecordsSent", {PlannedResponse{3, 3, Records(1, 2)}}, TOV_RESULT_FAILED, 0, 1});
    // A Count far beyond the page with its top bit set, and a short stream.
    cases.push_back({"CountTopBitSet",
                     {PlannedResponse{2, 0x80000002LL, Records(1, 2)}},
                     TOV_RESULT_FAILED,
                     0,
                     1});

    const std::string address = SweepAddress(8, 15);
    const bool exports = CanBindPort21(address.c_str());
    FakeFtpServer server(address, exports ? 21 : 0);
    ASSERT_TRUE(server.Listening());
    const Endpoint endpoint{address, server.Port()};
    for (const UnevenCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<tov::DirRecord> expected;
        for (const PlannedResponse& page : c.plan) {
            expected.insert(expected.end(), page.records.begin(), page.records.end());
        }
        FaultSession session(server, c.plan, Fault{});
        GroupCall call = CallGetGroupList(endpoint, "group", 64, expected, c.expectedCount);
        SessionReport report = session.End();
        EXPECT_EQ(call.result, c.expectedResult);
        EXPECT_EQ(call.problem, "");
        EXPECT_LE(report.requests.size(), c.maxExchanges);
        EXPECT_EQ(report.problem, "");
        EXPECT_LT(call.elapsed.count(), 5000);
    }
}

}  // namespace
}  // namespace tov::test
