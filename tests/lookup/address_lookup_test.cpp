// TOVGetAddress against the fake FTP server answering as a directory server, on
// port 21 of a loopback address of each test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "DllTovFtpCtrl.h"
#include "lookup_test_support.h"
#include "query/query_formats.h"
#include "settings_fixture.h"

namespace tov::test {
namespace {

// This is the letter Z, which occurs in none of the addresses used below, so a byte that was
// written cannot pass for an untouched one.
constexpr char kUntouched = '\x5A';

// The 64 bytes reach well past the longest result expected here, 24 characters and a NUL, so a
// write that runs too far shows up as a changed byte inside the array.
struct AddressBuffer {
    char bytes[64];
    AddressBuffer() { std::memset(bytes, kUntouched, sizeof bytes); }
    bool Untouched() const {
        for (char c : bytes) {
            if (c != kUntouched) return false;
        }
        return true;
    }
};

// N - 1 leaves out the literal's own NUL. A literal as long as the field therefore fills it with
// no terminator, while a shorter one is followed by the zeros of the memset.
template <size_t N>
DirRecord WithAddress(uint32_t kind, const char (&address)[N]) {
    DirRecord record = MakeRecord(kind, 0);
    std::memset(record.Address, 0, sizeof record.Address);
    std::memcpy(record.Address, address, std::min(N - 1, sizeof record.Address));
    return record;
}

// One server setup and the outcome it must lead to. The host number has to differ from row to row,
// since it picks the loopback address the row's server listens on.
struct LookupCase {
    const char* label;
    int host;
    int primaryHeld;
    int secondaryHeld;
    // Keyed by the position of the query: 0 is the first one asked and 1 the second, so {{0,
    // Cut()}} disturbs only the primary query.
    std::map<int, ExchangeScript> scripts;
    int expectedResult;
    std::string expectedAddress;              // when the result is 0
    std::vector<uint32_t> expectedExchanges;  // kinds asked, in order
};

// Test names and failure messages show the row by its label.
void PrintTo(const LookupCase& row, std::ostream* out) { *out << row.label; }

class AddressLookup : public SettingsFixture, public testing::WithParamInterface<LookupCase> {};

// Makes one lookup per row, then checks the result, the buffer and the queries the server
// recorded. A primary query that is refused or cut must not end the lookup: the secondary one
// follows on the same connection, which the last check confirms.
TEST_P(AddressLookup, AsksTheKindsInOrder) {
    const LookupCase& c = GetParam();
    // The first number keeps groups of tests apart: 1 for these rows, 2 for the single tests
    // further down.
    FakeDirectoryServer server(LoopbackAddress(1, c.host));
    server.SetHeld(QK_PRIMARY, c.primaryHeld);
    server.SetHeld(QK_SECONDARY, c.secondaryHeld);
    for (const auto& [number, script] : c.scripts) server.SetExchange(number, script);
    TOV_START_OR_SKIP(server);

    AddressBuffer address;
    const auto begin = std::chrono::steady_clock::now();
    const int result = TOVGetAddress(server.Address().c_str(), "user-7", "k3y", address.bytes);
    // Taken before Stop, so the time the server needs to shut down does not count against the
    // limit.
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    server.Stop();

    // No row waits on a time limit: a reply owed by a cut transfer costs nothing.
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_EQ(server.Failure(), "");

    EXPECT_EQ(result, c.expectedResult);
    if (c.expectedResult == TOV_RESULT_OK) {
        EXPECT_STREQ(address.bytes, c.expectedAddress.c_str());
        EXPECT_EQ(address.bytes[c.expectedAddress.size() + 1], kUntouched);
    } else {
        // A failed lookup leaves the buffer alone even when both transfers had started before they
        // were cut.
        EXPECT_TRUE(address.Untouched());
    }
    const std::vector<ExchangeSeen> exchanges = server.Exchanges();
    // This has to be an ASSERT, because the loop below uses the same index for both vectors.
    ASSERT_EQ(exchanges.size(), c.expectedExchanges.size());
    for (size_t i = 0; i < exchanges.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(exchanges[i].kind, c.expectedExchanges[i]);
        // Each query asks for a single record from the start of its kind, also in the row where
        // the server answers with three.
        EXPECT_EQ(exchanges[i].start, 0);
        EXPECT_EQ(exchanges[i].count, 1u);
        EXPECT_EQ(exchanges[i].flags, QF_ID24 | QF_KEY32);
        EXPECT_STREQ(exchanges[i].query.Id24, "user-7");
        EXPECT_STREQ(exchanges[i].query.Key32, "k3y");
    }
    EXPECT_EQ(server.Connections(), 1);
}

// The secondary kind is asked only after the primary one gave no record, so a lookup that succeeds
// at once shows one query.
const std::vector<uint32_t> kPrimaryOnly{QK_PRIMARY};
const std::vector<uint32_t> kBothKinds{QK_PRIMARY, QK_SECONDARY};
// The header announces one record and the data connection ends before it;
// the closing reply (426) goes as `closing` says.
ExchangeScript Cut(Closing closing = Closing::AfterTransfer) {
    ExchangeScript script;
    script.sent = 0;
    script.announced = 1;
    script.closing = closing;
    return script;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressLookup,
    testing::Values(
        //         label                          host held P, S  scripts                          result             address     kinds asked
        LookupCase{"FirstKindFinds",              1,   1, 1,     {},                              TOV_RESULT_OK,     "10.0.1.0", kPrimaryOnly},
        LookupCase{"SecondKindFinds",             2,   0, 1,     {},                              TOV_RESULT_OK,     "10.0.2.0", kBothKinds},
        LookupCase{"NeitherKindFinds",            3,   0, 0,     {},                              TOV_RESULT_FAILED, "",         kBothKinds},
        LookupCase{"FirstRetrRefusedSecondFinds", 4,   1, 1,     {{0, Refused()}},                TOV_RESULT_OK,     "10.0.2.0", kBothKinds},
        LookupCase{"BothRetrRefused",             5,   1, 1,     {{0, Refused()}, {1, Refused()}}, TOV_RESULT_FAILED, "",        kBothKinds},
        LookupCase{"FirstTransferCutSecondFinds", 6,   1, 1,     {{0, Cut()}},                    TOV_RESULT_OK,     "10.0.2.0", kBothKinds},
        LookupCase{"CutThen426AfterNextCommand",  8,   1, 1,     {{0, Cut(Closing::AfterNextCommand)}}, TOV_RESULT_OK, "10.0.2.0", kBothKinds},
        LookupCase{"CutWithoutClosingReply",      9,   1, 1,     {{0, Cut(Closing::None)}},       TOV_RESULT_OK,     "10.0.2.0", kBothKinds},
        LookupCase{"BothTransfersCut",            10,  1, 1,     {{0, Cut()}, {1, Cut()}},        TOV_RESULT_FAILED, "",         kBothKinds},
        LookupCase{"ServerAnnouncesMoreThanOne",  7,   3, 1,     {{0, Sent(3)}},                  TOV_RESULT_OK,     "10.0.1.0", kPrimaryOnly}),
    [](const testing::TestParamInfo<LookupCase>& row) { return std::string(row.param.label); });
// clang-format on

class AddressLookupTest : public SettingsFixture {};

// A matching record ends the lookup even if its address is empty. A secondary record is held as
// well, so a lookup that went on searching would show up as a second exchange.
TEST_F(AddressLookupTest, EmptyAddressCountsAsFound) {
    FakeDirectoryServer server(LoopbackAddress(2, 1));
    server.SetHeld(QK_PRIMARY, 1);
    server.SetHeld(QK_SECONDARY, 1);
    server.SetRecord(QK_PRIMARY, 0, WithAddress(QK_PRIMARY, ""));
    TOV_START_OR_SKIP(server);

    AddressBuffer address;
    EXPECT_EQ(TOVGetAddress(server.Address().c_str(), "id", nullptr, address.bytes), TOV_RESULT_OK);
    server.Stop();
    EXPECT_EQ(address.bytes[0], '\0');
    EXPECT_EQ(address.bytes[1], kUntouched);
    EXPECT_EQ(server.Exchanges().size(), 1u);
}

// The record's address has 24 characters and no NUL of its own, so the call has to add one as the
// 25th byte and stop there.
TEST_F(AddressLookupTest, FullWidthAddressGetsItsNul) {
    FakeDirectoryServer server(LoopbackAddress(2, 2));
    server.SetHeld(QK_PRIMARY, 1);
    server.SetRecord(QK_PRIMARY, 0, WithAddress(QK_PRIMARY, "abcdefghijklmnopqrstuvwx"));
    TOV_START_OR_SKIP(server);

    AddressBuffer address;
    EXPECT_EQ(TOVGetAddress(server.Address().c_str(), "id", "key", address.bytes), TOV_RESULT_OK);
    server.Stop();
    // Both strings are built with an explicit length of 25, so the NUL takes part in the
    // comparison instead of ending it.
    EXPECT_EQ(std::string(address.bytes, 25), std::string("abcdefghijklmnopqrstuvwx\0", 25));
    EXPECT_EQ(address.bytes[25], kUntouched);
}

// The id and key travel only when they hold text; the longest that fit
// travel whole. A call with neither is refused before connecting (below).
TEST_F(AddressLookupTest, RequestCarriesTheFieldsGiven) {
    // The flags are what the request must carry: a field given as null or as empty text must leave
    // its flag out.
    struct Row {
        const char* id;
        const char* key;
        int32_t flags;
    };
    // One character short of the 24 and 32 byte fields, which leaves room for the NUL. One
    // character more is refused, as the next test shows.
    const std::string id23(23, 'i');
    const std::string key31(31, 'k');
    const Row rows[] = {{"only-id", nullptr, QF_ID24},
                        {"only-id", "", QF_ID24},
                        {"", "only-key", QF_KEY32},
                        {nullptr, "only-key", QF_KEY32},
                        {id23.c_str(), key31.c_str(), QF_ID24 | QF_KEY32}};
    int host = 10;
    for (const Row& row : rows) {
        // The trace shows the host before it is raised, so 10 stands for the first row and 14 for
        // the last.
        SCOPED_TRACE(host);
        FakeDirectoryServer server(LoopbackAddress(2, host++));
        server.SetHeld(QK_PRIMARY, 1);
        TOV_START_OR_SKIP(server);
        AddressBuffer address;
        EXPECT_EQ(TOVGetAddress(server.Address().c_str(), row.id, row.key, address.bytes),
                  TOV_RESULT_OK);
        server.Stop();
        const std::vector<ExchangeSeen> exchanges = server.Exchanges();
        ASSERT_EQ(exchanges.size(), 1u);
        EXPECT_EQ(exchanges[0].flags, row.flags);
        // A field that was not given must read back as empty text, whether the caller passed null
        // or "".
        EXPECT_EQ(FieldText(exchanges[0].query.Id24), row.id ? row.id : "");
        EXPECT_EQ(FieldText(exchanges[0].query.Key32), row.key ? row.key : "");
    }
}

// Arguments refused before any connection is made.
TEST_F(AddressLookupTest, RefusedArgumentsConnectToNothing) {
    // A server that holds a record is listening, so zero connections at the end prove the calls
    // were refused, not that there was nothing to reach.
    FakeDirectoryServer server(LoopbackAddress(2, 20));
    server.SetHeld(QK_PRIMARY, 1);
    TOV_START_OR_SKIP(server);
    const std::string address = server.Address();
    // These fill their fields completely and leave no room for a NUL. Such a text is refused
    // rather than shortened, since a shortened one could match another record.
    const std::string id24(24, 'i');
    const std::string key32(32, 'k');

    AddressBuffer buffer;
    EXPECT_EQ(TOVGetAddress(address.c_str(), id24.c_str(), "k", buffer.bytes), TOV_RESULT_FAILED);
    EXPECT_EQ(TOVGetAddress(address.c_str(), "i", key32.c_str(), buffer.bytes), TOV_RESULT_FAILED);
    // No field at all would match every record: the first would win.
    EXPECT_EQ(TOVGetAddress(address.c_str(), nullptr, nullptr, buffer.bytes), TOV_RESULT_FAILED);
    // Read straight after the call it belongs to, before another call can set a reason of its own.
    EXPECT_EQ(TOVGetLastFailure(nullptr, 0), TOV_FAILURE_BAD_ARGUMENTS);
    EXPECT_EQ(TOVGetAddress(address.c_str(), "", "", buffer.bytes), TOV_RESULT_FAILED);
    EXPECT_EQ(TOVGetLastFailure(nullptr, 0), TOV_FAILURE_BAD_ARGUMENTS);
    // A null server address or a null buffer gives a different result from an id or key that
    // cannot be used.
    EXPECT_EQ(TOVGetAddress(nullptr, "i", "k", buffer.bytes), TOV_RESULT_NO_SESSION);
    EXPECT_EQ(TOVGetAddress(address.c_str(), "i", "k", nullptr), TOV_RESULT_NO_SESSION);
    server.Stop();
    // All the calls share one buffer, so a write by any of them would show here.
    EXPECT_TRUE(buffer.Untouched());
    EXPECT_EQ(server.Connections(), 0);
}

struct LoginCase {
    const char* label;
    DialogueScript dialogue;
};

DialogueScript WithGreeting(const char* greeting) {
    DialogueScript dialogue;
    dialogue.greeting = greeting;
    return dialogue;
}
DialogueScript WithUserReply(int code) {
    DialogueScript dialogue;
    dialogue.userReply = code;
    return dialogue;
}
DialogueScript WithPassword(const char* password) {
    DialogueScript dialogue;
    dialogue.expectedPassword = password;
    return dialogue;
}

// Each row breaks the login at another step. A 230 straight after USER counts as a failure too,
// although it is a positive reply: the session expects to be asked for the password.
const LoginCase kLoginFailures[] = {
    {"ClosedBeforeGreeting", WithGreeting("")},
    {"GreetingWithoutNumber", WithGreeting("hello there\r\n")},
    {"UserAnsweredWith230", WithUserReply(230)},
    {"PasswordRefused", WithPassword("other")},
};

// Every way the session can fail to open: result 1, no query sent, buffer
// untouched. The group listing leaves *count as the caller set it.
TEST_F(AddressLookupTest, NoSessionSendsNoQuery) {
    // Four dialogues with two calls each take the hosts 30 to 37, so a new single test in this
    // group needs a number outside that range.
    int host = 30;
    for (const LoginCase& c : kLoginFailures) {
        for (const bool groupListing : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (groupListing ? " group listing" : " address"));
            FakeDirectoryServer server(LoopbackAddress(2, host++));
            server.SetDialogue(c.dialogue);
            server.SetHeld(QK_PRIMARY, 1);
            TOV_START_OR_SKIP(server);
            AddressBuffer buffer;
            // The server holds one record, so 77 can be neither a real count nor a count reset to
            // zero.
            int count = 77;
            GroupEntry entry;
            std::memset(&entry, 0x5A, sizeof entry);
            const int result =
                groupListing ? TOVGetGroupList(server.Address().c_str(), "n", &count, &entry)
                             : TOVGetAddress(server.Address().c_str(), "i", "k", buffer.bytes);
            server.Stop();
            EXPECT_EQ(result, TOV_RESULT_NO_SESSION);
            // Outputs of both calls are checked in each round; those the chosen call was not given
            // hold their fill anyway.
            EXPECT_TRUE(buffer.Untouched());
            EXPECT_EQ(count, 77);
            EXPECT_EQ(entry.Name[0], '\x5A');
            // The list may be empty or stop at USER, depending on where the login broke, so the
            // check is for allowed words and not for an exact sequence.
            for (const std::string& command : server.Commands()) {
                EXPECT_TRUE(command == "USER" || command == "PASS") << command;
            }
        }
    }
}

// No server is started on host 99, so the connection itself fails. Callers get the same result as
// for a failed login, and again no output is written.
TEST_F(AddressLookupTest, NothingListening) {
    AddressBuffer buffer;
    EXPECT_EQ(TOVGetAddress(LoopbackAddress(2, 99).c_str(), "i", "k", buffer.bytes),
              TOV_RESULT_NO_SESSION);
    int count = 77;
    GroupEntry entry;
    EXPECT_EQ(TOVGetGroupList(LoopbackAddress(2, 99).c_str(), "n", &count, &entry),
              TOV_RESULT_NO_SESSION);
    EXPECT_TRUE(buffer.Untouched());
    EXPECT_EQ(count, 77);
}

}  // namespace
}  // namespace tov::test
