// Both lookups with and without pipelining against the same directory: the
// results are the same, and so are the commands the server receives, except
// that a call that fails may have sent a PASV early that it no longer needs.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "DllTovFtpCtrl.h"
#include "lookup/lookup_runner.h"
#include "lookup_test_support.h"
#include "query/query_formats.h"

namespace tov::test {
namespace {

// Each row of the case table is played twice by RunOnce, once with pipelining off and once with it
// on, against a new server configured the same way. Each run is reduced to an Outcome holding the
// result code, the data found, the command words and the server's own complaint. The test then
// takes the plain Outcome as the reference and compares the pipelined one with it. Only the plain
// result is checked against the expected code directly.
enum class Call { Address, Listing };

struct PipelineCase {
    const char* label;
    Call call;
    int primaryHeld;
    int secondaryHeld;
    // Keyed by exchange number, counted from 0 over the whole call; exchanges without an entry
    // keep the responder's default behaviour.
    std::map<int, ExchangeScript> scripts;
    DialogueScript dialogue;
    int expectedResult;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PipelineCase; otherwise a failure prints the raw bytes of the row.
void PrintTo(const PipelineCase& row, std::ostream* out) { *out << row.label; }

struct Outcome {
    // Stays -1 when the server could not start and no lookup ran.
    int result = -1;
    std::vector<std::string> found;  // the address, or the names listed
    std::vector<std::string> commands;
    std::string failure;
};

class NameSink : public GroupEntrySink {
public:
    // Clearing here keeps names of an earlier listing out of the next if a sink is reused.
    void Begin() override { names.clear(); }
    void Accept(const GroupEntry& entry) override { names.push_back(FieldText(entry.Name)); }
    std::vector<std::string> names;
};

Outcome RunOnce(const PipelineCase& c, int host, bool pipelining) {
    FakeDirectoryServer server(LoopbackAddress(7, host), 0);
    server.SetDialogue(c.dialogue);
    server.SetHeld(QK_PRIMARY, c.primaryHeld);
    server.SetHeld(QK_SECONDARY, c.secondaryHeld);
    for (const auto& [number, script] : c.scripts) server.SetExchange(number, script);
    Outcome outcome;
    if (!server.Start()) {
        outcome.failure = "cannot listen";
        return outcome;
    }
    // Address() returns a temporary string, so a named copy has to keep the characters alive until
    // the lookup has returned.
    const std::string address = server.Address();
    LookupTarget target{address.c_str(), server.Port(), "aa", "zq"};
    target.pipelining = pipelining;
    if (c.call == Call::Address) {
        // Zeroed so that a failed lookup which writes nothing yields one empty string in both
        // runs, and the comparison still holds.
        char found[32] = {};
        outcome.result = RunAddressLookup(target, "id-1", "key-1", found);
        outcome.found.emplace_back(found);
    } else {
        NameSink sink;
        outcome.result = RunGroupListing(target, "Smith", sink);
        outcome.found = sink.names;
    }
    server.Stop();
    outcome.commands = server.Commands();
    outcome.failure = server.Failure();
    return outcome;
}

// RunOnce logs in with "zq", so expecting "other" makes the login fail at the password.
DialogueScript WrongPassword() {
    DialogueScript dialogue;
    dialogue.expectedPassword = "other";
    return dialogue;
}

DialogueScript UserRefused() {
    DialogueScript dialogue;
    dialogue.userReply = 530;
    return dialogue;
}

// With sent below announced, as in Cut(5, 20), the response ends 15 records short of what it
// promised.
ExchangeScript Cut(int sent, uint32_t announced) {
    ExchangeScript script;
    script.sent = sent;
    script.announced = announced;
    return script;
}

class Pipelining : public testing::TestWithParam<PipelineCase> {};

TEST_P(Pipelining, GivesWhatTheDialogueStepByStepGives) {
    const PipelineCase& c = GetParam();
    // Ephemeral ports: the two servers and other tests never meet.
    const Outcome plain = RunOnce(c, 10, false);
    const Outcome pipelined = RunOnce(c, 11, true);
    // Stops here because a reference run with a server-side failure would make the comparisons
    // below meaningless.
    ASSERT_EQ(plain.failure, "");
    EXPECT_EQ(plain.result, c.expectedResult);
    EXPECT_EQ(pipelined.result, plain.result);
    EXPECT_EQ(pipelined.found, plain.found);
    if (c.expectedResult == TOV_RESULT_OK) {
        EXPECT_EQ(pipelined.failure, "");
        EXPECT_EQ(pipelined.commands, plain.commands);
    } else {
        // The step-by-step commands come first, in the same order.
        ASSERT_GE(pipelined.commands.size(), plain.commands.size());
        // The size assertion above must come first, or this range could run past the end. With 6
        // plain and 7 pipelined commands, the first 6 are compared and the seventh is ignored.
        EXPECT_EQ(std::vector<std::string>(
                      pipelined.commands.begin(),
                      pipelined.commands.begin() + static_cast<long>(plain.commands.size())),
                  plain.commands);
    }
}

// The labels become test names, so they must be unique and hold only letters, digits and
// underscores. Held counts decide what exchange 1 hits: with 45 primary records it is a further
// page of that kind, with 5 it is already the secondary kind.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pipelining,
    testing::Values(
        PipelineCase{"AddressOfTheFirstKind", Call::Address, 1, 1, {}, {}, TOV_RESULT_OK},
        PipelineCase{"AddressOfTheSecondKind", Call::Address, 0, 1, {}, {}, TOV_RESULT_OK},
        PipelineCase{
            "AddressAfterARefusedRetr", Call::Address, 1, 1, {{0, Refused()}}, {}, TOV_RESULT_OK},
        PipelineCase{"NoAddress", Call::Address, 0, 0, {}, {}, TOV_RESULT_FAILED},
        PipelineCase{"AddressWrongPassword",
                     Call::Address,
                     1,
                     1,
                     {},
                     WrongPassword(),
                     TOV_RESULT_NO_SESSION},
        PipelineCase{
            "AddressUserRefused", Call::Address, 1, 1, {}, UserRefused(), TOV_RESULT_NO_SESSION},
        PipelineCase{"Listing45And3", Call::Listing, 45, 3, {}, {}, TOV_RESULT_OK},
        PipelineCase{"ListingEmpty", Call::Listing, 0, 0, {}, {}, TOV_RESULT_OK},
        PipelineCase{"ListingOfTheSecondKindOnly", Call::Listing, 0, 25, {}, {}, TOV_RESULT_OK},
        PipelineCase{
            "ListingPageRefused", Call::Listing, 45, 3, {{1, Refused()}}, {}, TOV_RESULT_FAILED},
        PipelineCase{
            "ListingPageCut", Call::Listing, 45, 3, {{1, Cut(5, 20)}}, {}, TOV_RESULT_FAILED},
        PipelineCase{"ListingSecondKindRefused",
                     Call::Listing,
                     5,
                     3,
                     {{1, Refused()}},
                     {},
                     TOV_RESULT_FAILED},
        PipelineCase{"ListingWrongPassword",
                     Call::Listing,
                     5,
                     3,
                     {},
                     WrongPassword(),
                     TOV_RESULT_NO_SESSION}),
    [](const testing::TestParamInfo<PipelineCase>& row) { return std::string(row.param.label); });

}  // namespace
}  // namespace tov::test
