// A complete TOVGetAddress (the first kind finds nothing, the second finds
// the address) and a complete two-page TOVGetGroupList, broken at every
// place: the control connection cut after every byte offset of what the
// server sends, the data connections cut after every byte offset, and each
// reply of the dialogue replaced by a wrong one. Every run must give the
// result the contract gives for that place, quickly, with the caller's
// storage exactly as the result allows and no connection left open.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DllTovFtpCtrl.h"
#include "tests/robustness/call_harness.h"
#include "tests/robustness/sweep_runner.h"

namespace tovtest {
namespace {

// Replies: 0 greeting, 1 USER, 2 PASS, then 227, 150, closing reply per exchange.
size_t TransferStartsReply(size_t exchange) { return 4 + 3 * exchange; }

std::vector<size_t> LineEnds(const std::string& script) {
    std::vector<size_t> ends;
    for (size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '\n') ends.push_back(i + 1);
    }
    return ends;
}

std::vector<size_t> DataEnds(const Scenario& scenario) {
    std::vector<size_t> ends;
    size_t end = 0;
    for (const PlannedResponse& response : scenario.plan) {
        end += DataScript({response}).size();
        ends.push_back(end);
    }
    return ends;
}

// The call's outcome when exchanges 0..ok-1 succeed and exchange `ok`
// fails; `laterUsable` says whether the session still works afterwards
// (only the address lookup goes on after a failed exchange).
void Expect(const Scenario& s, size_t ok, bool laterUsable, SweepCase& c) {
    const size_t exchanges = s.plan.size();
    if (s.groupList) {
        c.expectedResult = ok >= exchanges ? TOV_RESULT_OK : TOV_RESULT_FAILED;
        c.expectedCount = 0;
        for (size_t i = 0; i < ok && i < exchanges; ++i) {
            c.expectedCount += static_cast<int>(s.plan[i].records.size());
        }
        return;
    }
    // The address is found by the second exchange.
    const bool secondRuns = ok >= 1 || laterUsable;
    const bool secondOk = ok >= 2 || (ok == 0 && laterUsable);
    c.expectedResult = secondRuns && secondOk ? TOV_RESULT_OK : TOV_RESULT_FAILED;
}

std::vector<SweepCase> ControlCuts(const Scenario& s) {
    const std::string script = ControlScript(SweepAddress(0, 0), s.plan.size());
    const std::vector<size_t> ends = LineEnds(script);
    std::vector<SweepCase> cases;
    for (size_t n = 0; n < script.size(); ++n) {
        SweepCase c;
        c.label = "control cut at " + std::to_string(n);
        c.fault.kind = FaultKind::CutControl;
        c.fault.offset = n;
        if (n < ends[2]) {
            c.expectedResult = TOV_RESULT_NO_SESSION;
        } else {
            // An exchange whose 150 arrived whole gets its data; the cut then
            // only takes its closing reply, whose loss does not matter.
            size_t ok = 0;
            while (ok < s.plan.size() && n >= ends[TransferStartsReply(ok)]) ++ok;
            Expect(s, ok, false, c);
        }
        cases.push_back(c);
    }
    return cases;
}

std::vector<SweepCase> DataCuts(const Scenario& s) {
    const std::vector<size_t> ends = DataEnds(s);
    std::vector<SweepCase> cases;
    for (size_t m = 0; m < ends.back(); ++m) {
        SweepCase c;
        c.label = "data cut at " + std::to_string(m);
        c.fault.kind = FaultKind::CutData;
        c.fault.offset = m;
        size_t ok = 0;
        while (m >= ends[ok]) ++ok;
        // The server cuts one data connection, then answers 426 for it; the
        // session takes that reply before the next PASV's answer and goes on.
        Expect(s, ok, true, c);
        cases.push_back(c);
    }
    return cases;
}

std::vector<SweepCase> WrongReplies(const Scenario& s) {
    struct Wrong {
        int reply;  // index in the dialogue; -1..-3: 227, 150, closing reply of every exchange
        const char* text;
    };
    const Wrong wrongs[] = {
        {0, "421 too many users, try later\r\n"},
        {0, "hello\r\n"},
        {1, "530 not allowed\r\n"},
        {1, "230 no password needed\r\n"},
        {2, "530 login incorrect\r\n"},
        {2, "331 password again\r\n"},
        {-1, "500 passive mode refused\r\n"},
        {-1, "227 no numbers here\r\n"},
        {-2, "550 no such entry\r\n"},
        {-2, "125 data connection already open\r\n"},
        {-3, "426 transfer aborted\r\n"},
    };
    std::vector<SweepCase> cases;
    auto add = [&](int reply, const char* text) {
        SweepCase c;
        c.label = "reply " + std::to_string(reply) + " as \"" +
                  std::string(text, std::strlen(text) - 2) + "\"";
        c.fault.kind = FaultKind::WrongReply;
        c.fault.replyIndex = reply;
        c.fault.wrongReply = text;
        if (reply == 0) {
            // Any numbered greeting is accepted; one without a number is not.
            if (text[0] == 'h') {
                c.expectedResult = TOV_RESULT_NO_SESSION;
            } else {
                Expect(s, s.plan.size(), true, c);
            }
        } else if (reply < 3) {
            c.expectedResult = TOV_RESULT_NO_SESSION;
        } else {
            const size_t exchange = static_cast<size_t>(reply - 3) / 3;
            switch ((reply - 3) % 3) {
                case 0:
                    Expect(s, exchange, false, c);
                    break;  // no 227: the session closes
                case 1:
                    Expect(s, exchange, true, c);
                    break;  // no 150: the session goes on
                default:
                    Expect(s, s.plan.size(), true, c);
                    break;
            }
        }
        cases.push_back(c);
    };
    for (const Wrong& w : wrongs) {
        if (w.reply >= 0) {
            add(w.reply, w.text);
        } else {
            for (size_t e = 0; e < s.plan.size(); ++e) {
                add(static_cast<int>(3 + 3 * e) + (-w.reply - 1), w.text);
            }
        }
    }
    SweepCase clean;
    clean.label = "no fault";
    Expect(s, s.plan.size(), true, clean);
    cases.push_back(clean);
    return cases;
}

void RunAndReport(const Scenario& scenario, const std::vector<SweepCase>& cases, int slot) {
    const int descriptorsBefore = CountOpenDescriptors();
    SweepOutcome outcome = RunSweep(scenario, cases, slot);
    const int descriptorsAfter = CountOpenDescriptors();

    std::printf("%zu runs through %s\n", outcome.runs,
                outcome.usedExports ? "the exports on port 21" : "the lookup runner");
    EXPECT_EQ(outcome.runs, cases.size());
    EXPECT_EQ(descriptorsAfter, descriptorsBefore);
    for (size_t i = 0; i < outcome.failures.size() && i < 40; ++i) {
        ADD_FAILURE() << outcome.failures[i];
    }
    EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.size() << " runs went wrong";
}

// Each sweep runs with pipelining off and on: every case must end the same.
class FaultSweep : public testing::TestWithParam<bool> {
protected:
    Scenario Pipelined(Scenario s) const {
        s.pipelining = GetParam();
        return s;
    }
    // Pipelined sweeps take slots of their own: ctest runs both at once.
    int Slot(int slot) const { return GetParam() ? slot + 9 : slot; }
};

TEST_P(FaultSweep, AddressLookupControlCutAtEveryByte) {
    const Scenario s = Pipelined(AddressScenario());
    const PipeliningForExports pipelining(s.pipelining);
    RunAndReport(s, ControlCuts(s), Slot(0));
}

TEST_P(FaultSweep, AddressLookupDataCutAtEveryByte) {
    const Scenario s = Pipelined(AddressScenario());
    const PipeliningForExports pipelining(s.pipelining);
    RunAndReport(s, DataCuts(s), Slot(1));
}

TEST_P(FaultSweep, AddressLookupWrongReplyAtEveryStep) {
    const Scenario s = Pipelined(AddressScenario());
    const PipeliningForExports pipelining(s.pipelining);
    RunAndReport(s, WrongReplies(s), Slot(2));
}

TEST_P(FaultSweep, GroupListingControlCutAtEveryByte) {
    const Scenario s = Pipelined(GroupScenario());
    const PipeliningForExports pipelining(s.pipelining);
    RunAndReport(s, ControlCuts(s), Slot(3));
}

TEST_P(FaultSweep, GroupListingDataCutAtEveryByte) {
    const Scenario s = Pipelined(GroupScenario());
    const PipeliningForExports pipelining(s.pipelining);
    RunAndReport(s, DataCuts(s), Slot(4));
}

TEST_P(FaultSweep, GroupListingWrongReplyAtEveryStep) {
    const Scenario s = Pipelined(GroupScenario());
    const PipeliningForExports pipelining(s.pipelining);
    RunAndReport(s, WrongReplies(s), Slot(5));
}

INSTANTIATE_TEST_SUITE_P(Dialogue, FaultSweep, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "Pipelined" : "StepByStep");
                         });

}  // namespace
}  // namespace tovtest
