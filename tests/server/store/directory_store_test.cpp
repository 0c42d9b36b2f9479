/*
 * Tests the directory store through DirectoryConnection: records are inserted, read back a page at
 * a time with FindPage, and compared with hand-written lists or with a small in-memory model of
 * the matching rules. The fixture opens a store for the running test before its body starts, and
 * most checks go through one helper that flattens a page into its total followed by its addresses.
 * Addresses act as record identities, so tests that compare them give each record its own. The
 * model numbers field values in base 3 and flag sets in base 2, which lets plain integer loops
 * cover the combinations. Two tests look at SQLite's query plans and step counts, and skip
 * themselves when the store is another type.
 */
#include "server/store/sqlite/sqlite_store.h"

#include "server/store/directory_open.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "server/records/record_csv.h"
#include "tests/server/support/server_test_support.h"

namespace tov::server {
namespace {

constexpr int32_t kAllFlags = QF_NAME | QF_KEY32 | QF_ID24 | QF_EXTRA16 | QF_TEXT16B;

using test::IdKeyQuery;
using test::NameQuery;
using test::Record;

class DirectoryStoreTest : public ::testing::Test {
protected:
    // Runs before each test body. A fatal failure here keeps the body from running, so tests may
    // use store without a null check.
    void SetUp() override {
        store = OpenDirectory(test::TestDatabaseOfThisTest(), error);
        ASSERT_NE(store, nullptr) << error;
    }
    void Add(const std::vector<KindedRecord>& records) {
        ASSERT_TRUE(StoreRecords(*store, records, error)) << error;
    }
    // Returns the total as text in slot 0 and the page's addresses after it, so one vector
    // comparison checks count, content and order. The total covers all matches, not just the page:
    // three matches read with start 1 and max 1 give {"3", second address}. An empty result is
    // {"0"}, never an empty vector.
    std::vector<std::string> Addresses(uint32_t kind, const DirRecord& query, int32_t flags,
                                       int32_t start = 0, int32_t max = 100) {
        DirectoryPage page;
        EXPECT_TRUE(store->FindPage(kind, query, flags, start, max, page, error)) << error;
        std::vector<std::string> out{std::to_string(page.total)};
        for (const DirRecord& r : page.records) out.push_back(TOV_TEXT(r.Address));
        return out;
    }

    std::unique_ptr<DirectoryConnection> store;
    std::string error;
};

// One row of the matching table: a query, its flags and the flattened answer. The text in what is
// printed on failure, since the cases share one assertion.
struct MatchCase {
    const char* what;
    uint32_t kind;
    DirRecord query;
    int32_t flags;
    std::vector<std::string> expected;  // total, then the addresses
};

TEST_F(DirectoryStoreTest, MatchesFlaggedFieldsExactlyWithinTheKind) {
    // Arguments after the kind are Name, Id24, Key32 and Address. p3 differs from p1 only in the
    // case of its name and id, so it separates the two comparison rules: an id query finds it, a
    // name query does not. s1 repeats p1 under the other kind to show that kinds stay apart.
    Add({Record(QK_PRIMARY, "office", "gw-01", "alpha", "p1"),
         Record(QK_SECONDARY, "office", "gw-01", "alpha", "s1"),
         Record(QK_PRIMARY, "office", "gw-02", "alpha", "p2"),
         Record(QK_PRIMARY, "Office", "GW-01", "alpha", "p3"),
         Record(QK_SECONDARY, "backup", "vault", "beta", "s2")});
    // Carries an id and key that s2 does not have. Sent with flags 0 it must still return s2,
    // which proves that the flags, not the field contents, select what is compared.
    DirRecord unflagged = IdKeyQuery("gw-01", "alpha");
    const MatchCase cases[] = {
        {"id and key, primary",
         QK_PRIMARY,
         IdKeyQuery("gw-01", "alpha"),
         QF_ID24 | QF_KEY32,
         {"2", "p1", "p3"}},
        {"id and key, secondary",
         QK_SECONDARY,
         IdKeyQuery("gw-01", "alpha"),
         QF_ID24 | QF_KEY32,
         {"1", "s1"}},
        {"id24 without regard to case",
         QK_PRIMARY,
         IdKeyQuery("Gw-01", "alpha"),
         QF_ID24 | QF_KEY32,
         {"2", "p1", "p3"}},
        {"key with its case", QK_PRIMARY, IdKeyQuery("gw-01", "ALPHA"), QF_ID24 | QF_KEY32, {"0"}},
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
    KindedRecord full = Record(QK_PRIMARY, "", "", "", "full");
    // Fills the field to its last byte and leaves no terminator, so the store has to stop at the
    // field width both when saving and when matching. Reading on to the next zero byte would take
    // in the neighbouring members.
    std::memset(full.record.Id24, 'i', sizeof full.record.Id24);
    Add({full});
    DirRecord query{};
    std::memset(query.Id24, 'i', sizeof query.Id24);
    EXPECT_EQ(Addresses(QK_PRIMARY, query, QF_ID24), (std::vector<std::string>{"1", "full"}));
}

TEST_F(DirectoryStoreTest, PagesOfALargeGroupKeepTheirOrder) {
    constexpr int kSize = 5000;
    // Group numbers its addresses from "a-0" upwards, which lets the loop below work out the
    // address expected at each position.
    Add(test::Group(QK_PRIMARY, "big", kSize));
    // A second group under the same kind, so a total that ignored the name would come out as 5007
    // instead of 5000.
    Add(test::Group(QK_PRIMARY, "other", 7));
    struct PageCase {
        int32_t start;
        int32_t max;
        size_t count;
    };
    // Covers the first page, a middle one, a short last one (4995 with max 20 leaves 5), a start
    // at and beyond the end, a zero max and a negative start. The last four are not errors:
    // FindPage succeeds and returns no records.
    const PageCase pages[] = {{0, 20, 20},    {2480, 20, 20},       {kSize - 5, 20, 5},
                              {kSize, 20, 0}, {kSize + 100, 20, 0}, {0, 0, 0},
                              {-1, 20, 0}};
    for (const PageCase& p : pages) {
        DirectoryPage page;
        ASSERT_TRUE(
            store->FindPage(QK_PRIMARY, NameQuery("big"), QF_NAME, p.start, p.max, page, error));
        // The total stays at 5000 even when the page is empty, so it depends on neither start nor
        // max.
        EXPECT_EQ(page.total, kSize);
        ASSERT_EQ(page.records.size(), p.count) << "start " << p.start;
        for (size_t i = 0; i < page.records.size(); ++i) {
            EXPECT_EQ(TOV_TEXT(page.records[i].Address),
                      "a-" + std::to_string(p.start + static_cast<int32_t>(i)));
        }
    }
}

// The five query fields, each with its flag, as the store matches them.
struct QueryField {
    int32_t flag;
    // Byte offset into DirRecord. The five fields are reached by offset so that one loop can treat
    // them alike, whatever their widths.
    size_t offset;

    char* In(DirRecord& r) const { return reinterpret_cast<char*>(&r) + offset; }
    const char* In(const DirRecord& r) const { return reinterpret_cast<const char*>(&r) + offset; }
};
// The order matters to two helpers: the first entry takes the lowest base-3 digit in WithValues
// and the lowest bit in FlagsOf. Reordering the entries changes which record each number stands
// for.
const QueryField kQueryFields[] = {
    {QF_NAME, offsetof(DirRecord, Name)},       {QF_KEY32, offsetof(DirRecord, Key32)},
    {QF_ID24, offsetof(DirRecord, Id24)},       {QF_EXTRA16, offsetof(DirRecord, Extra16)},
    {QF_TEXT16B, offsetof(DirRecord, Text16B)},
};

// Field values 0 (empty), 1 ("a") and 2 ("b"), one base-3 digit per field.
const char* const kValues[] = {"", "a", "b"};
// Builds a record from a number between 0 and 242, lowest digit first. For example, 5 is 2 + 1*3,
// so Name becomes "b", Key32 becomes "a" and the other three stay empty. Address is left blank for
// the caller to fill.
DirRecord WithValues(int digits) {
    DirRecord record{};
    for (const QueryField& field : kQueryFields) {
        const char* value = kValues[digits % 3];
        std::memcpy(field.In(record), value, std::strlen(value) + 1);
        digits /= 3;
    }
    return record;
}

// What the store should answer for the query: the total, then the addresses
// of the matching records in the order given.
std::vector<std::string> ExpectedAddresses(const std::vector<KindedRecord>& records, uint32_t kind,
                                           const DirRecord& query, int32_t wire) {
    // Slot 0 is held for the total, which is known only after the loop.
    std::vector<std::string> expected{""};
    for (const KindedRecord& r : records) {
        // The kind is compared whatever the flags say. A model record whose kind is set to 0
        // therefore drops out of both listings without being erased from the vector.
        bool match = r.kind == kind;
        for (const QueryField& field : kQueryFields) {
            const char* wanted = field.In(query);
            // A flagged field that is empty in the query sets no condition, just like an unflagged
            // one. It does not ask for records whose field is empty.
            if ((wire & field.flag) != 0 && wanted[0] != '\0') {
                // Only Id24 is compared without regard to case. Both calls need terminated fields,
                // which holds for records made by WithValues but not for one filled to its full
                // width.
                match =
                    match && (field.flag == QF_ID24 ? strcasecmp(field.In(r.record), wanted)
                                                    : std::strcmp(field.In(r.record), wanted)) == 0;
            }
        }
        if (match) expected.push_back(TOV_TEXT(r.record.Address));
    }
    expected[0] = std::to_string(expected.size() - 1);
    return expected;
}

// Turns bit f of the number into the flag of entry f in kQueryFields, so 0 to 31 run through all
// the flag sets. For example, 5 has bits 0 and 2 set and gives QF_NAME | QF_ID24.
int32_t FlagsOf(unsigned combination) {
    int32_t wire = 0;
    for (size_t f = 0; f < std::size(kQueryFields); ++f) {
        if ((combination >> f & 1u) != 0) wire |= kQueryFields[f].flag;
    }
    return wire;
}

TEST_F(DirectoryStoreTest, EveryCombinationOfFieldsMatchesExactlyInInsertionOrder) {
    // Every combination of empty, "a" and "b" in the five fields, some of
    // them twice, under both kinds; the address tells the records apart.
    std::vector<KindedRecord> records;
    // The first round stores all 243 combinations and the second repeats those divisible by 4,
    // which is 61 more. The resulting 304 records fit in one page of 1000, so a single call can
    // show a whole listing.
    for (int round = 0; round < 2; ++round) {
        for (int digits = 0; digits < 243; ++digits) {
            if (round == 1 && digits % 4 != 0) continue;
            KindedRecord r{};
            // The kind depends only on digits, so a repeated combination lands under the same kind
            // as its first copy and the two really compete for order within one listing.
            r.kind = digits % 5 == 0 ? QK_SECONDARY : QK_PRIMARY;
            r.record = WithValues(digits);
            (void)std::snprintf(r.record.Address, sizeof r.record.Address, "r-%zu", records.size());
            records.push_back(r);
        }
    }
    Add(records);
    // Every set of flags with every value of its fields, empty included; the
    // fields without a flag hold text that must be ignored.
    int queries = 0;
    for (unsigned combination = 0; combination < 32; ++combination) {
        const int32_t wire = FlagsOf(combination);
        for (int digits = 0; digits < 243; ++digits) {
            DirRecord query = WithValues(digits);
            for (const QueryField& field : kQueryFields) {
                // No stored field holds "zz", so a store that looked at an unflagged field would
                // lose its matches and fail. The third byte copied is the terminator.
                if ((wire & field.flag) == 0) std::memcpy(field.In(query), "zz", 3);
            }
            for (uint32_t kind : {QK_PRIMARY, QK_SECONDARY}) {
                const std::vector<std::string> expected =
                    ExpectedAddresses(records, kind, query, wire);
                ASSERT_EQ(Addresses(kind, query, wire, 0, 1000), expected)
                    << "flags " << wire << " values " << digits;
                // A page from the second match on.
                std::vector<std::string> paged{expected[0]};
                // Index 0 is the total and index 1 the first match, so a page with start 1 and max
                // 2 should hold entries 2 and 3. With fewer than two matches only the total
                // remains.
                for (size_t i = 2; i < expected.size() && i < 4; ++i) paged.push_back(expected[i]);
                ASSERT_EQ(Addresses(kind, query, wire, 1, 2), paged) << "flags " << wire;
                ++queries;
            }
        }
    }
    // Confirms that the loops ran in full: 32 flag sets, 243 value sets and 2 kinds make 15552
    // queries.
    EXPECT_EQ(queries, 32 * 243 * 2);
}

TEST_F(DirectoryStoreTest, EveryRequestRunsOnIndexSeeksOnly) {
    // One count and one page statement serve every combination with a
    // listing; the others have statements of their own, on indexes too.
    auto* sqlite = dynamic_cast<SqliteStore*>(store.get());
    // The cast gives null when the open store is not a SqliteStore, and query plans have no
    // meaning there.
    if (sqlite == nullptr) GTEST_SKIP() << "SQLite's plans only";
    for (const bool listed : {true, false}) {
        const std::vector<std::string> plan = sqlite->ExplainPlan(listed);
        // Without a minimum number of steps, an empty plan would pass the loop below with nothing
        // checked.
        ASSERT_GE(plan.size(), 3u);
        for (const std::string& step : plan) {
            // COUNT over a subquery reads the subquery's own search.
            if (step.find("SCAN (subquery") != std::string::npos || step.find("CO-ROUTINE") == 0) {
                continue;
            }
            // In SQLite's plan text SCAN means walking a whole table or index, TEMP B-TREE means
            // sorting or grouping in a temporary structure, and SEARCH means seeking by key. The
            // first two would make the cost of a request grow with the data.
            EXPECT_EQ(step.find("SCAN"), std::string::npos) << step;
            EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << step;
            EXPECT_NE(step.find("SEARCH"), std::string::npos) << step;
        }
    }
}

TEST_F(DirectoryStoreTest, WorkOfARequestDoesNotGrowWithItsMatchesOrItsStart) {
    // Thousands of records that every combination of fields matches: the
    // last one costs what the first does, for every combination with a
    // listing (those the library asks for). The others walk the records
    // under one value of an indexed field.
    auto* sqlite = dynamic_cast<SqliteStore*>(store.get());
    if (sqlite == nullptr) GTEST_SKIP() << "SQLite's step counts only";
    constexpr int kSize = 3000;
    std::vector<KindedRecord> records;
    for (int i = 0; i < kSize; ++i) {
        KindedRecord r{};
        r.kind = QK_PRIMARY;
        r.record = WithValues(242);  // "b" in every field
        (void)std::snprintf(r.record.Address, sizeof r.record.Address, "r-%d", i);
        records.push_back(r);
    }
    Add(records);
    // The same number as the stored records, so the query matches all 3000 under any flags and the
    // last page lies as far from the start as it can.
    const DirRecord query = WithValues(242);
    for (int32_t wire : {0, QF_NAME, QF_KEY32, QF_ID24, QF_ID24 | QF_KEY32}) {
        DirectoryPage page;
        ASSERT_TRUE(store->FindPage(QK_PRIMARY, query, wire, 0, 1, page, error));
        ASSERT_EQ(page.total, kSize);
        // Taken before the next FindPage, because the count describes the most recent find only.
        const int64_t first = sqlite->LastFindSteps();
        ASSERT_TRUE(store->FindPage(QK_PRIMARY, query, wire, kSize - 1, 1, page, error));
        ASSERT_EQ(page.records.size(), 1u);
        EXPECT_EQ(TOV_TEXT(page.records[0].Address), "r-" + std::to_string(kSize - 1));
        const int64_t last = sqlite->LastFindSteps();
        // Leaves room for two extra steps but not for cost that rises with start: skipping 2999
        // matches one by one would go far past it.
        EXPECT_LE(last, first + 2) << "flags " << wire;
        // A few dozen steps: seeks, not a walk through the matches.
        EXPECT_LT(last, 100) << "flags " << wire;
    }
}

TEST_F(DirectoryStoreTest, RecordsKeepEveryMember) {
    KindedRecord r = Record(QK_SECONDARY, "n", "i", "k", std::string(24, 'A').c_str());
    // Overwrites the whole field, terminator included, so the record also shows that an address of
    // full width survives storage.
    std::memset(r.record.Address, 'A', sizeof r.record.Address);
    // Counts down from 255, so neighbouring bytes differ and values above 127 occur. A shifted,
    // reordered or text-converted block would not compare equal.
    for (size_t i = 0; i < sizeof r.record.Data128; ++i) r.record.Data128[i] = uint8_t(255 - i);
    std::strcpy(r.record.Text16A, "ta");
    std::strcpy(r.record.Text256, "long text");
    std::strcpy(r.record.Extra16, "ex");
    std::strcpy(r.record.Text16B, "tb");
    // 65535 is the largest value 16 bits can hold and INT32_MIN below the smallest for 32 bits, so
    // a narrowing or a lost sign on the way through the store would show.
    r.record.Word1 = 65535;
    r.record.Word2 = 2;
    r.record.Word3 = 3;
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
    EXPECT_FALSE(store->Insert(0x1234, DirRecord{}, error));
    EXPECT_FALSE(store->Update(1, 0x1234, DirRecord{}, error));
    // A refused call must leave nothing behind, not merely report failure.
    EXPECT_EQ(store->RecordCount(), 0);
}

// The stored records by address, with their rows.
std::map<std::string, StoredRecord> ByAddress(DirectoryConnection& store) {
    std::map<std::string, StoredRecord> records;
    std::string error;
    EXPECT_TRUE(store.VisitRecords(
        [&](const StoredRecord& r) {
            // Two records with the same address would collapse into one entry, the later visit
            // winning, so callers need distinct addresses. The saved copy also carries the row id
            // that Update and Delete take.
            records[TOV_TEXT(r.record.Address)] = r;
            return true;
        },
        error))
        << error;
    return records;
}

// Sorts the addresses but keeps the total in slot 0. The vector must not be empty, which holds for
// results of Addresses and ExpectedAddresses because both always put a total first.
std::vector<std::string> Sorted(std::vector<std::string> addresses) {
    std::sort(addresses.begin() + 1, addresses.end());
    return addresses;
}

// Applies the same changes to the store and to the model vector, then compares the two over many
// queries. Both sides are sorted first, so this test fixes which records are listed and how many,
// but not their order after changes.
TEST_F(DirectoryStoreTest, ChangedRecordsLeaveEveryListingDenseAndExact) {
    std::vector<KindedRecord> records;
    for (int digits = 0; digits < 243; ++digits) {
        KindedRecord r{};
        r.kind = digits % 5 == 0 ? QK_SECONDARY : QK_PRIMARY;
        r.record = WithValues(digits);
        (void)std::snprintf(r.record.Address, sizeof r.record.Address, "r-%d", digits);
        records.push_back(r);
    }
    Add(records);
    // Deletes, updates of query fields, of the kind and of other fields only,
    // and new records, spread over the directory.
    std::map<std::string, StoredRecord> rows = ByAddress(*store);
    // Visits every third record, 81 in all. As 3 and 4 share no factor, i % 4 runs through 0, 3,
    // 2, 1 and spreads the four kinds of change evenly.
    for (int i = 0; i < 243; i += 3) {
        const std::string address = "r-" + std::to_string(i);
        // A reference into the vector, valid only until the push_back at the end of this pass,
        // which may move the elements. It is fetched again on each pass.
        KindedRecord& model = records[static_cast<size_t>(i)];
        const int64_t id = rows[address].id;
        switch (i % 4) {
            case 0:
                ASSERT_TRUE(store->Delete(id, error)) << error;
                model.kind = 0;  // no longer matches any kind
                break;
            case 1:
                // Gives the record other query values, for example 64 in place of 9. WithValues
                // blanks the address, so it is written back to keep the record recognisable.
                model.record = WithValues((i * 7 + 1) % 243);
                (void)std::snprintf(model.record.Address, sizeof model.record.Address, "%s",
                                    address.c_str());
                ASSERT_TRUE(store->Update(id, model.kind, model.record, error)) << error;
                break;
            case 2:
                model.kind = model.kind == QK_PRIMARY ? QK_SECONDARY : QK_PRIMARY;
                ASSERT_TRUE(store->Update(id, model.kind, model.record, error)) << error;
                break;
            default:
                // Text16A is not a query field, so this update must leave the record's place in
                // the listings unaffected while still being accepted.
                std::strcpy(model.record.Text16A, "changed");
                ASSERT_TRUE(store->Update(id, model.kind, model.record, error)) << error;
                break;
        }
        // New records arrive between the deletes and updates, so the listings grow and shrink by
        // turns. The "n-" prefix keeps their addresses apart from the "r-" ones.
        KindedRecord added{QK_PRIMARY, WithValues((i * 11) % 243)};
        (void)std::snprintf(added.record.Address, sizeof added.record.Address, "n-%d", i);
        ASSERT_TRUE(store->Insert(added.kind, added.record, error)) << error;
        records.push_back(added);
    }
    // Record 0 was deleted in the first pass, so its saved id no longer names a row, and both
    // calls must report failure.
    EXPECT_FALSE(store->Delete(rows["r-0"].id, error));
    EXPECT_FALSE(store->Update(rows["r-0"].id, QK_PRIMARY, DirRecord{}, error));

    for (unsigned combination = 0; combination < 32; ++combination) {
        const int32_t wire = FlagsOf(combination);
        // Steps through 35 of the 243 value sets, still under every flag set and both kinds.
        for (int digits = 0; digits < 243; digits += 7) {
            const DirRecord query = WithValues(digits);
            for (uint32_t kind : {QK_PRIMARY, QK_SECONDARY}) {
                const std::vector<std::string> expected =
                    Sorted(ExpectedAddresses(records, kind, query, wire));
                ASSERT_EQ(Sorted(Addresses(kind, query, wire, 0, 1000)), expected)
                    << "flags " << wire << " values " << digits;
            }
        }
    }
}

// A client pages through a listing while records change between its pages.
struct Change {
    const char* what;
    // Applied before the page that starts at this index.
    int32_t beforeStart;
    // Receives the saved rows by address, since Delete and Update need the row id and the complete
    // record.
    std::function<void(DirectoryConnection&, std::map<std::string, StoredRecord>&)> apply;
};

// Positions shift when a record goes or joins between two pages. The rule checked is that no
// address is delivered twice; a record may be missed, and only the addresses named near the end
// have to appear.
TEST_F(DirectoryStoreTest, AClientPagingWhileRecordsChangeNeverMeetsARecordTwice) {
    constexpr int kSize = 60;
    constexpr int32_t kPage = 7;
    auto remove = [](const char* address) {
        return [address](DirectoryConnection& s, std::map<std::string, StoredRecord>& rows) {
            std::string e;
            ASSERT_TRUE(s.Delete(rows[address].id, e)) << e;
        };
    };
    // Edits the saved copy and writes it back whole, because Update takes a complete record. The
    // copy in rows then still agrees with the store for any later change.
    auto rename = [](const char* address, const char* name) {
        return [address, name](DirectoryConnection& s, std::map<std::string, StoredRecord>& rows) {
            StoredRecord& r = rows[address];
            (void)std::snprintf(r.record.Name, sizeof r.record.Name, "%s", name);
            std::string e;
            ASSERT_TRUE(s.Update(r.id, r.kind, r.record, e)) << e;
        };
    };
    // Changes Id24 and Text256 and leaves Address alone, so the record can still be recognised by
    // its address among those seen.
    auto readdress = [](const char* address, const char* id) {
        return [address, id](DirectoryConnection& s, std::map<std::string, StoredRecord>& rows) {
            StoredRecord& r = rows[address];
            (void)std::snprintf(r.record.Id24, sizeof r.record.Id24, "%s", id);
            std::strcpy(r.record.Text256, "moved");
            std::string e;
            ASSERT_TRUE(s.Update(r.id, r.kind, r.record, e)) << e;
        };
    };
    auto add = [](const char* name, const char* address) {
        return [name, address](DirectoryConnection& s, std::map<std::string, StoredRecord>&) {
            std::string e;
            ASSERT_TRUE(s.Insert(QK_PRIMARY, Record(QK_PRIMARY, name, "x", "k", address).record, e))
                << e;
        };
    };
    // A change is applied only if beforeStart equals a page start, so it has to be a multiple of
    // kPage. Rows with the same start run in the order listed: at 49, a-0 is deleted before new-2
    // is inserted.
    const Change changes[] = {
        {"a record already delivered goes", 14, remove("a-3")},
        {"a record not yet delivered goes", 14, remove("a-30")},
        {"the last record goes", 21, remove("a-59")},
        {"a delivered record leaves the name", 28, rename("a-10", "elsewhere")},
        {"a record to come leaves the name", 28, rename("a-40", "elsewhere")},
        {"a record joins the name", 35, rename("o-1", "big")},
        {"fields outside the listing change", 35, readdress("a-20", "other-id")},
        {"a new record", 42, add("big", "new-1")},
        {"a delivered record goes, then a new one comes", 49, remove("a-0")},
        {"", 49, add("big", "new-2")},
    };

    // With flags 0 the name in the query is ignored and the listing covers the whole kind. The
    // "other" records then appear too, and a renamed record stays in the listing.
    for (const uint32_t flags : {QF_NAME, 0}) {
        SCOPED_TRACE(flags == 0 ? "whole kind" : "by name");
        // Replaces the fixture's store with one named after the flags, so the second pass does not
        // start from records the first one changed.
        store = OpenDirectory(test::TestDatabase("paging-while-changing-" + std::to_string(flags)),
                              error);
        ASSERT_NE(store, nullptr) << error;
        Add(test::Group(QK_PRIMARY, "big", kSize));
        std::vector<KindedRecord> others = test::Group(QK_PRIMARY, "other", 3);
        // Both groups number their addresses from "a-0". Without new ones, rows would keep one
        // entry for two records, and a change could hit the wrong one.
        for (size_t i = 0; i < others.size(); ++i) {
            (void)std::snprintf(others[i].record.Address, sizeof others[i].record.Address, "o-%zu",
                                i);
        }
        Add(others);
        std::map<std::string, StoredRecord> rows = ByAddress(*store);

        std::vector<std::string> seen;
        // Any value above 0 lets the loop fetch its first page, which then supplies the real
        // total. The bound of 1000 ends the loop even if the total were wrong.
        int32_t total = 1;
        for (int32_t start = 0; start < total && start < 1000; start += kPage) {
            for (const Change& change : changes) {
                if (change.beforeStart == start) change.apply(*store, rows);
            }
            DirectoryPage page;
            ASSERT_TRUE(store->FindPage(QK_PRIMARY, NameQuery("big"), static_cast<int32_t>(flags),
                                        start, kPage, page, error));
            // Read again after each page, because the changes move the end of the listing. By name
            // it should go from 60 to 58, 57, 55, 56 and then 57, so a fixed first value would not
            // fit.
            total = page.total;
            for (const DirRecord& r : page.records) seen.push_back(TOV_TEXT(r.Address));
        }
        const std::set<std::string> distinct(seen.begin(), seen.end());
        EXPECT_EQ(distinct.size(), seen.size()) << "a record came twice";
        // Records that stayed in place are all delivered, changed or not.
        for (const char* kept : {"a-1", "a-13", "a-20", "a-29", "a-58", "new-2"}) {
            EXPECT_EQ(distinct.count(kept), 1u) << kept;
        }
        // A fresh listing afterwards holds each current record once.
        const std::vector<std::string> after =
            Addresses(QK_PRIMARY, NameQuery("big"), static_cast<int32_t>(flags), 0, 1000);
        const std::set<std::string> afterSet(after.begin() + 1, after.end());
        // Equal sizes mean no address is repeated; the entry left out is the total, which the next
        // check compares with the number of records returned.
        EXPECT_EQ(afterSet.size(), after.size() - 1);
        EXPECT_EQ(after[0], std::to_string(after.size() - 1));
    }
}

}  // namespace
}  // namespace tov::server
