/*
 * Checks a directory store by putting records in and reading them back as pages, each with the
 * total number of matches. The fixture opens a store before each test body, and its helpers turn a
 * page into a list of strings, so that one expectation compares a whole result. The tests cover
 * which fields a query matches on, how pages are cut from a large group, the plan behind each
 * query, and whether a record comes back byte for byte.
 */
#include "server/directory_store.h"

#include <gtest/gtest.h>

#include "server/record_csv.h"
#include "server_test_support.h"

namespace tov::server {
namespace {

using testing::IdKeyQuery;
using testing::NameQuery;
using testing::Record;

class DirectoryStoreTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests use store without checking
    // it again.
    void SetUp() override {
        store = DirectoryStore::Open(testing::MemoryDatabaseOfThisTest(), error);
        ASSERT_NE(store, nullptr) << error;
    }
    // ASSERT_TRUE returns from this helper only: after a failed store the test is marked failed
    // but still runs on.
    void Add(const std::vector<KindedRecord>& records) {
        ASSERT_TRUE(StoreRecords(*store, records, error)) << error;
    }
    // Puts the total first and then the addresses in page order, so {"2", "p1", "p2"} checks
    // count, content and order together. EXPECT_TRUE is needed because ASSERT_TRUE cannot be used
    // in a function that returns a value.
    std::vector<std::string> Addresses(uint32_t kind, const DirRecord& query, int32_t flags,
                                       int32_t start = 0, int32_t max = 100) {
        DirectoryPage page;
        EXPECT_TRUE(store->FindPage(kind, query, flags, start, max, page, error)) << error;
        std::vector<std::string> out{std::to_string(page.total)};
        for (const DirRecord& r : page.records) out.push_back(TOV_TEXT(r.Address));
        return out;
    }

    std::unique_ptr<DirectoryStore> store;
    std::string error;
};

struct MatchCase {
    const char* what;
    uint32_t kind;
    DirRecord query;
    int32_t flags;
    std::vector<std::string> expected;  // total, then the addresses
};

TEST_F(DirectoryStoreTest, MatchesFlaggedFieldsExactlyWithinTheKind) {
    // Near twins: p1 and s1 share every field but the kind and address, p1 and p2 differ in the
    // id, p1 and p3 in letter case. A match that overlooked one of these would return an extra
    // address.
    Add({Record(QK_PRIMARY, "office", "gw-01", "alpha", "p1"),
         Record(QK_SECONDARY, "office", "gw-01", "alpha", "s1"),
         Record(QK_PRIMARY, "office", "gw-02", "alpha", "p2"),
         Record(QK_PRIMARY, "Office", "GW-01", "alpha", "p3"),
         Record(QK_SECONDARY, "backup", "vault", "beta", "s2")});
    // Id and key fit s1 alone, so getting s2 as well under flags 0 proves that filled fields count
    // only when flagged.
    DirRecord unflagged = IdKeyQuery("gw-01", "alpha");
    const MatchCase cases[] = {
        {"id and key, primary",
         QK_PRIMARY,
         IdKeyQuery("gw-01", "alpha"),
         QF_ID24 | QF_KEY32,
         {"1", "p1"}},
        {"id and key, secondary",
         QK_SECONDARY,
         IdKeyQuery("gw-01", "alpha"),
         QF_ID24 | QF_KEY32,
         {"1", "s1"}},
        {"case matters", QK_PRIMARY, IdKeyQuery("GW-01", "alpha"), QF_ID24 | QF_KEY32, {"1", "p3"}},
        {"key alone", QK_PRIMARY, IdKeyQuery("", "alpha"), QF_KEY32, {"3", "p1", "p2", "p3"}},
        {"wrong key", QK_PRIMARY, IdKeyQuery("gw-01", "alph"), QF_ID24 | QF_KEY32, {"0"}},
        {"secondary only", QK_PRIMARY, IdKeyQuery("vault", "beta"), QF_ID24 | QF_KEY32, {"0"}},
        {"name", QK_PRIMARY, NameQuery("office"), QF_NAME, {"2", "p1", "p2"}},
        {"no field: the whole kind", QK_SECONDARY, DirRecord{}, 0, {"2", "s1", "s2"}},
        {"fields without flags are not matched", QK_SECONDARY, unflagged, 0, {"2", "s1", "s2"}},
        {"unknown flag bits are ignored",
         QK_PRIMARY,
         NameQuery("office"),
         QF_NAME | 0x4000,
         {"2", "p1", "p2"}},
    };
    for (const MatchCase& c : cases) {
        EXPECT_EQ(Addresses(c.kind, c.query, c.flags), c.expected) << c.what;
    }
}

TEST_F(DirectoryStoreTest, FieldWithoutNulMatchesAtItsWholeWidth) {
    // With every byte of Id24 set there is no terminator, so both storing and matching have to
    // stop at the field's size.
    KindedRecord full = Record(QK_PRIMARY, "", "", "", "full");
    std::memset(full.record.Id24, 'i', sizeof full.record.Id24);
    Add({full});
    DirRecord query{};
    std::memset(query.Id24, 'i', sizeof query.Id24);
    EXPECT_EQ(Addresses(QK_PRIMARY, query, QF_ID24), (std::vector<std::string>{"1", "full"}));
}

TEST_F(DirectoryStoreTest, PagesOfALargeGroupKeepTheirOrder) {
    constexpr int kSize = 5000;
    // Addresses run from a-0 to a-4999. The second group shares the kind, so a query that ignored
    // the name would total 5007.
    Add(testing::Group(QK_PRIMARY, "big", kSize));
    Add(testing::Group(QK_PRIMARY, "other", 7));
    struct PageCase {
        int32_t start;
        int32_t max;
        size_t count;
    };
    // Start 4995 leaves only five records to return. A start at or past the end, a max of 0 and a
    // negative start each succeed with an empty page.
    const PageCase pages[] = {{0, 20, 20},    {2480, 20, 20},       {kSize - 5, 20, 5},
                              {kSize, 20, 0}, {kSize + 100, 20, 0}, {0, 0, 0},
                              {-1, 20, 0}};
    for (const PageCase& p : pages) {
        DirectoryPage page;
        ASSERT_TRUE(
            store->FindPage(QK_PRIMARY, NameQuery("big"), QF_NAME, p.start, p.max, page, error));
        // The total describes the group and not the page: start 5100 yields no records but still
        // reports 5000.
        EXPECT_EQ(page.total, kSize);
        ASSERT_EQ(page.records.size(), p.count) << "start " << p.start;
        for (size_t i = 0; i < page.records.size(); ++i) {
            EXPECT_EQ(TOV_TEXT(page.records[i].Address),
                      "a-" + std::to_string(p.start + static_cast<int32_t>(i)));
        }
    }
}

TEST_F(DirectoryStoreTest, GroupPagesAndTotalsUseAnIndexSeek) {
    // A group listing (a name, or no field at all) must never scan: the last
    // page of a large group costs what the first does.
    for (int32_t flags : {QF_NAME, 0, QF_ID24 | QF_KEY32}) {
        const std::vector<std::string> plan = store->ExplainPlan(flags);
        // An empty plan would let the loop below pass without checking a single step.
        ASSERT_FALSE(plan.empty());
        for (const std::string& step : plan) {
            EXPECT_EQ(step.find("SCAN"), std::string::npos) << "flags " << flags << ": " << step;
            EXPECT_NE(step.find("USING"), std::string::npos) << "flags " << flags << ": " << step;
            // In a SQLite plan this step means sorting the matches before a page can be cut, so
            // the cost would grow with the group.
            EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << step;
        }
    }
}

TEST_F(DirectoryStoreTest, RecordsKeepEveryMember) {
    KindedRecord r = Record(QK_SECONDARY, "n", "i", "k", std::string(24, 'A').c_str());
    // Overwrites the address up to its last byte, leaving no NUL to end it.
    std::memset(r.record.Address, 'A', sizeof r.record.Address);
    for (size_t i = 0; i < sizeof r.record.Data128; ++i) r.record.Data128[i] = uint8_t(255 - i);
    std::strcpy(r.record.Text16A, "ta");
    std::strcpy(r.record.Text256, "long text");
    std::strcpy(r.record.Extra16, "ex");
    std::strcpy(r.record.Text16B, "tb");
    r.record.Word1 = 65535;
    r.record.Word2 = 2;
    r.record.Word3 = 3;
    // The lowest signed 32-bit value: a conversion that lost the sign or the top bit would show in
    // the comparison.
    r.record.Value32 = INT32_MIN;
    Add({r});
    DirectoryPage page;
    ASSERT_TRUE(store->FindPage(QK_SECONDARY, DirRecord{}, 0, 0, 1, page, error));
    ASSERT_EQ(page.records.size(), 1u);
    // Byte for byte, padding included: both records are zero-filled first.
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
    EXPECT_EQ(std::memcmp(&page.records[0], &r.record, sizeof r.record), 0);
}

TEST_F(DirectoryStoreTest, RefusesAnUnknownKind) {
    // The count is checked as well, since a refused insert must leave no row behind.
    EXPECT_FALSE(store->Insert(0x1234, DirRecord{}, error));
    EXPECT_EQ(store->RecordCount(), 0);
}

}  // namespace
}  // namespace tov::server
