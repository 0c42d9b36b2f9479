// TOVGetGroupList against the fake FTP server answering as a directory server, on
// port 21 of a loopback address of each test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "DllTovFtpCtrl.h"
#include "lookup/lookup_runner.h"
#include "lookup_test_support.h"
#include "query/query_formats.h"
#include "settings_fixture.h"

namespace tov::test {
namespace {

constexpr unsigned char kUntouched = 0xCD;
// Must stay above the highest count that the table below expects, 48, because the element just
// past the count is inspected as well.
constexpr int kArraySize = 120;

// The host's array, filled with a pattern so that untouched elements show.
struct EntryArray {
    std::vector<GroupEntry> entries = std::vector<GroupEntry>(kArraySize);
    EntryArray() { std::memset(entries.data(), kUntouched, sizeof(GroupEntry) * kArraySize); }
    // True only while every byte still holds the pattern, so a write into padding is noticed too.
    // The index is not checked and must be below kArraySize.
    bool Untouched(int index) const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&entries[index]);
        for (size_t i = 0; i < sizeof(GroupEntry); ++i) {
            if (bytes[i] != kUntouched) return false;
        }
        return true;
    }
};

using Page = std::pair<uint32_t, int32_t>;  // kind and start of one exchange

// One row of the table. The scripts are keyed by the number of the exchange, counted from 0 across
// both kinds: in SecondSecondaryPageFails exchange 0 asks for the primary records, 1 for the first
// secondary page, and the refusal at 2 hits the second one.
struct PagingCase {
    const char* label;
    int host;
    int primaryHeld;
    int secondaryHeld;
    std::map<int, ExchangeScript> scripts;
    int expectedResult;
    // Counts what was delivered even when the call fails. In PageCarriesPastTotal the total is 30:
    // the first page gives 20 entries, the second only 10 more before the limit, and the result is
    // still TOV_RESULT_FAILED.
    int expectedCount;
    // The next start follows the records received, not the page size. In Pages20And15And10 the
    // second page brings 15, so the third request starts at 20 + 15 = 35. The secondary pass
    // starts again at 0.
    std::vector<Page> expectedPages;
};

// Test names and failure messages show the row by its label.
void PrintTo(const PagingCase& row, std::ostream* out) { *out << row.label; }

class GroupListingPaging : public SettingsFixture,
                           public testing::WithParamInterface<PagingCase> {};

TEST_P(GroupListingPaging, PagesThroughBothKinds) {
    const PagingCase& c = GetParam();
    FakeDirectoryServer server(LoopbackAddress(4, c.host));
    server.SetHeld(QK_PRIMARY, c.primaryHeld);
    server.SetHeld(QK_SECONDARY, c.secondaryHeld);
    for (const auto& [number, script] : c.scripts) server.SetExchange(number, script);
    TOV_START_OR_SKIP(server);

    EntryArray array;
    // No listing can yield -1, so a row that expects 0 also proves that the call wrote the count.
    int count = -1;
    const auto begin = std::chrono::steady_clock::now();
    const int result =
        TOVGetGroupList(server.Address().c_str(), "Smith", &count, array.entries.data());
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    server.Stop();

    // No row waits on a time limit, a cut page answered with 426 included.
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_EQ(server.Failure(), "");
    EXPECT_EQ(result, c.expectedResult);
    // Must be fatal: the count indexes the array and the sent names further down, and a wrong one
    // could reach past their ends.
    ASSERT_EQ(count, c.expectedCount);
    const std::vector<ExchangeSeen> exchanges = server.Exchanges();
    std::vector<Page> pages;
    for (const ExchangeSeen& seen : exchanges) {
        pages.emplace_back(seen.kind, seen.start);
        // Each request asks for a full page, even where fewer records remain: with 45 held, the
        // one starting at 40 still asks for 20.
        EXPECT_EQ(seen.count, 20u);
        EXPECT_EQ(seen.flags, QF_NAME);
        EXPECT_STREQ(seen.query.Name, "Smith");
    }
    EXPECT_EQ(pages, c.expectedPages);

    // The entries are the records in the order they arrived, and nothing
    // is written past the count.
    const std::vector<std::string> sent = server.SentNames();
    // The server may send more than is delivered, as when a page runs past its total, so the list
    // may be longer than the count but not shorter.
    ASSERT_LE(static_cast<size_t>(count), sent.size());
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(FieldText(array.entries[i].Name), sent[i]) << "entry " << i;
    }
    EXPECT_TRUE(array.Untouched(count)) << "entry " << count;
}

// Changes the reported total alone and leaves the rest of the script at its defaults. Total(40) on
// the second page of 45 held records ends the primary pass after 40, so the latest total counts.
ExchangeScript Total(int32_t total) {
    ExchangeScript script;
    script.total = total;
    return script;
}
ExchangeScript TotalAndSent(int32_t total, int sent) {
    ExchangeScript script;
    script.total = total;
    script.sent = sent;
    return script;
}
// Announces a page of 20 but sends fewer. With CutAfter(7) on the first page none of the 7 records
// is delivered, so a page counts only once it has arrived whole.
ExchangeScript CutAfter(int sent) {
    ExchangeScript script;
    script.sent = sent;
    script.announced = 20;
    return script;
}

constexpr uint32_t P = QK_PRIMARY;
constexpr uint32_t S = QK_SECONDARY;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupListingPaging,
    testing::Values(
        //         label                       host held P, S  scripts by exchange                result             count pages asked (kind, start)
        // Servers whose pages add up to their totals.
        PagingCase{"NoRecords",                1,   0,  0,    {},                                 TOV_RESULT_OK,     0,  {{P, 0}, {S, 0}}},
        PagingCase{"FullPages45And3",          2,   45, 3,    {},                                 TOV_RESULT_OK,     48, {{P, 0}, {P, 20}, {P, 40}, {S, 0}}},
        PagingCase{"Pages20And15And10",        3,   45, 0,    {{1, Sent(15)}, {2, Sent(10)}},     TOV_RESULT_OK,     45, {{P, 0}, {P, 20}, {P, 35}, {S, 0}}},
        PagingCase{"TotalLoweredTo40",         4,   45, 0,    {{1, Total(40)}},                   TOV_RESULT_OK,     40, {{P, 0}, {P, 20}, {S, 0}}},
        PagingCase{"SecondaryOnly",            5,   0,  3,    {},                                 TOV_RESULT_OK,     3,  {{P, 0}, {S, 0}}},
        PagingCase{"ExactlyOnePage",           6,   20, 20,   {},                                 TOV_RESULT_OK,     40, {{P, 0}, {S, 0}}},
        // Failed exchanges: what came before stays delivered.
        PagingCase{"FirstPageRefused",         10,  45, 3,    {{0, Refused()}},                   TOV_RESULT_FAILED, 0,  {{P, 0}}},
        PagingCase{"FirstPageCut",             11,  45, 3,    {{0, CutAfter(7)}},                 TOV_RESULT_FAILED, 0,  {{P, 0}}},
        PagingCase{"SecondSecondaryPageFails", 12,  5,  30,   {{2, Refused()}},                   TOV_RESULT_FAILED, 25, {{P, 0}, {S, 0}, {S, 20}}},
        // Servers whose pages do not add up: each pass stays within its total.
        PagingCase{"EmptyPageShortOfTotal",    20,  45, 3,    {{1, Sent(0)}},                     TOV_RESULT_FAILED, 20, {{P, 0}, {P, 20}}},
        PagingCase{"PageCarriesPastTotal",     21,  45, 3,    {{0, Total(30)}, {1, Total(30)}},   TOV_RESULT_FAILED, 30, {{P, 0}, {P, 20}}},
        PagingCase{"FirstPageBeyondTotal",     22,  45, 3,    {{0, Total(5)}},                    TOV_RESULT_FAILED, 5,  {{P, 0}}},
        PagingCase{"TotalLoweredBelowCount",   23,  45, 3,    {{1, TotalAndSent(10, 0)}},         TOV_RESULT_FAILED, 20, {{P, 0}, {P, 20}}},
        PagingCase{"NegativeTotal",            24,  0,  3,    {{0, Total(-1)}},                   TOV_RESULT_FAILED, 0,  {{P, 0}}},
        PagingCase{"SecondaryBeyondTotal",     25,  3,  3,    {{1, Total(2)}},                    TOV_RESULT_FAILED, 5,  {{P, 0}, {S, 0}}}),
    [](const testing::TestParamInfo<PagingCase>& row) { return std::string(row.param.label); });
// clang-format on

class GroupListingTest : public SettingsFixture {};

// Null and empty names send the same request: no field at all.
TEST_F(GroupListingTest, NameTravelsOnlyWhenGiven) {
    struct Row {
        const char* name;
        int32_t flags;
    };
    // The longest name the call accepts: RefusedArgumentsConnectToNothing shows that 68 characters
    // are refused.
    const std::string name67(67, 'n');
    const Row rows[] = {{nullptr, 0}, {"", 0}, {name67.c_str(), QF_NAME}};
    int host = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(host);
        FakeDirectoryServer server(LoopbackAddress(5, host++));
        // With 25 primary records the listing takes three exchanges: primary from 0 and from 20,
        // then an empty secondary page.
        server.SetHeld(QK_PRIMARY, 25);
        TOV_START_OR_SKIP(server);
        EntryArray array;
        int count = -1;
        EXPECT_EQ(TOVGetGroupList(server.Address().c_str(), row.name, &count, array.entries.data()),
                  TOV_RESULT_OK);
        server.Stop();
        EXPECT_EQ(count, 25);
        const std::vector<ExchangeSeen> exchanges = server.Exchanges();
        ASSERT_EQ(exchanges.size(), 3u);
        DirRecord expected;
        std::memset(&expected, 0, sizeof expected);
        // Null must not reach strlen. An empty name copies nothing, so both rows expect a record
        // of zeros only; for a real name the zero fill supplies the end.
        if (row.name != nullptr) std::memcpy(expected.Name, row.name, std::strlen(row.name));
        for (const ExchangeSeen& seen : exchanges) {
            EXPECT_EQ(seen.flags, row.flags);
            // Byte for byte, padding included: both records are zero-filled first.
            // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
            EXPECT_EQ(std::memcmp(&seen.query, &expected, sizeof expected), 0);
        }
    }
}

// The arguments are judged before anything is written or connected. A name that is too long gives
// TOV_RESULT_FAILED, a missing pointer TOV_RESULT_NO_SESSION. The server is running and holds a
// record, so a call that did connect would be counted.
TEST_F(GroupListingTest, RefusedArgumentsConnectToNothing) {
    FakeDirectoryServer server(LoopbackAddress(5, 10));
    server.SetHeld(QK_PRIMARY, 1);
    TOV_START_OR_SKIP(server);
    const std::string serverAddress = server.Address();
    const char* address = serverAddress.c_str();
    const std::string name68(68, 'n');
    EntryArray array;
    int count = 77;

    EXPECT_EQ(TOVGetGroupList(address, name68.c_str(), &count, array.entries.data()),
              TOV_RESULT_FAILED);
    EXPECT_EQ(TOVGetGroupList(nullptr, "n", &count, array.entries.data()), TOV_RESULT_NO_SESSION);
    EXPECT_EQ(TOVGetGroupList(address, "n", nullptr, array.entries.data()), TOV_RESULT_NO_SESSION);
    EXPECT_EQ(TOVGetGroupList(address, "n", &count, nullptr), TOV_RESULT_NO_SESSION);
    server.Stop();
    EXPECT_EQ(count, 77);
    EXPECT_TRUE(array.Untouched(0));
    EXPECT_EQ(server.Connections(), 0);
}

// The field rules seen end to end: a record as a server may send it.
TEST_F(GroupListingTest, EntryFieldsAsReceived) {
    DirRecord record;
    std::memset(&record, 0, sizeof record);
    std::memset(record.Name, 'm', sizeof record.Name);  // full width, no NUL
    // The length is given because the text contains a NUL. Text16A ends there: the entry must hold
    // text-a followed by zeros, without junk.
    std::memcpy(record.Text16A, "text-a\0junk", 11);
    // Data128, Extra16, Word1, Value32 and Text16B get nonzero contents although the expected
    // entry sets nothing for them; if one leaked into the entry, the final memcmp would differ.
    std::memset(record.Data128, 0x11, sizeof record.Data128);
    std::memcpy(record.Text256, "Long Text", 9);
    std::memcpy(record.Key32, "key-abc", 7);
    // Id24 is cut at its NUL and put in upper case, so ab-12cd becomes AB-12CD and zz is dropped.
    std::memcpy(record.Id24, "ab-12cd\0zz", 10);
    // Address is handed on as it came, with all 15 bytes: the NUL, the text behind it and the
    // control byte.
    std::memcpy(record.Address, "10.1.2.3\0after\x01", 15);
    std::memset(record.Extra16, 'e', sizeof record.Extra16);
    record.Word1 = 1;
    record.Value32 = -1;
    std::memset(record.Text16B, 'b', sizeof record.Text16B);

    FakeDirectoryServer server(LoopbackAddress(5, 20));
    server.SetHeld(QK_SECONDARY, 1);
    server.SetRecord(QK_SECONDARY, 0, record);
    TOV_START_OR_SKIP(server);
    EntryArray array;
    int count = -1;
    ASSERT_EQ(TOVGetGroupList(server.Address().c_str(), nullptr, &count, array.entries.data()),
              TOV_RESULT_OK);
    server.Stop();
    ASSERT_EQ(count, 1);

    GroupEntry expected;
    std::memset(&expected, 0, sizeof expected);
    std::memset(expected.Name, 'm', sizeof expected.Name);
    std::memcpy(expected.Text16A, "text-a", 6);
    std::memcpy(expected.Text256, "Long Text", 9);
    std::memcpy(expected.Key32, "key-abc", 7);
    std::memcpy(expected.Id24, "AB-12CD", 7);
    std::memcpy(expected.Address, "10.1.2.3\0after\x01", 15);
    EXPECT_EQ(std::memcmp(&array.entries[0], &expected, sizeof expected), 0);
    EXPECT_TRUE(array.Untouched(1));
}

// The internal entry point, as the command-line tool uses it: any port,
// credentials as arguments, entries delivered one by one after Begin.
class RecordingSink : public GroupEntrySink {
public:
    void Begin() override { events.push_back("begin"); }
    void Accept(const GroupEntry& entry) override { events.push_back(FieldText(entry.Name)); }
    // Both calls write to one list, so it shows their order, and an empty list proves that not
    // even Begin was called.
    std::vector<std::string> events;
};

TEST_F(GroupListingTest, RunnerDeliversEntriesToTheSink) {
    // Port 0 lets the system choose a free port, which is known only once Start has succeeded.
    // Port 21 is not needed here, so a failed start fails the test.
    FakeDirectoryServer server(LoopbackAddress(5, 30), 0);
    server.SetHeld(QK_PRIMARY, 2);
    server.SetHeld(QK_SECONDARY, 1);
    ASSERT_TRUE(server.Start());
    const LookupTarget target{"127.41.5.30", server.Port(), "aa", "zq"};
    RecordingSink sink;
    EXPECT_EQ(RunGroupListing(target, "n", sink), TOV_RESULT_OK);

    // The CR LF would end the USER command and make PASV a command of its own. The credentials are
    // refused before connecting, which is why the server counts one connection for the two runs.
    const LookupTarget refused{"127.41.5.30", server.Port(), "aa\r\nPASV", "zq"};
    RecordingSink untouched;
    EXPECT_EQ(RunGroupListing(refused, "n", untouched), TOV_RESULT_NO_SESSION);
    server.Stop();

    EXPECT_EQ(sink.events, (std::vector<std::string>{"begin", "P0", "P1", "S0"}));
    EXPECT_TRUE(untouched.events.empty());
    EXPECT_EQ(server.Connections(), 1);
}

}  // namespace
}  // namespace tov::test
