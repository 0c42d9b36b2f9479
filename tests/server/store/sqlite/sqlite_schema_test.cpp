/*
 * Builds directory files as an earlier schema version, a hand edit or a newer version would leave
 * them, opens them with SqliteStore::Open and checks what comes out. RawDatabase is a second
 * connection to the same path: it writes tables and rows in plain SQL before the store opens, and
 * in several tests stays open to inspect the upgraded file or to edit it while the store is
 * serving. Addresses and AnswerOfStore turn FindPage results into values that compare in one step.
 * The version 2 test must collect its expected answers before it opens the store, because opening
 * upgrades the file.
 */
#include "server/store/sqlite/sqlite_schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <tuple>

#include "server/store/sqlite/sqlite_store.h"
#include "tests/server/support/server_test_support.h"

namespace tov::server {
namespace {

using test::IdKeyQuery;
using test::NameQuery;

// The tables as the first version wrote them, before dir_match.
constexpr const char* kFirstSchema = R"sql(
CREATE TABLE dir_record (
    row_id INTEGER PRIMARY KEY, kind INTEGER NOT NULL CHECK (kind IN (1282, 513)),
    name TEXT NOT NULL, text16a TEXT NOT NULL, data128 BLOB NOT NULL, text256 TEXT NOT NULL,
    key32 TEXT NOT NULL, id24 TEXT NOT NULL, address TEXT NOT NULL, extra16 TEXT NOT NULL,
    word1 INTEGER NOT NULL, word2 INTEGER NOT NULL, word3 INTEGER NOT NULL,
    value32 INTEGER NOT NULL, text16b TEXT NOT NULL, tail16 BLOB NOT NULL,
    name_pos INTEGER NOT NULL, kind_pos INTEGER NOT NULL);
CREATE UNIQUE INDEX dir_record_by_name ON dir_record (kind, name, name_pos);
CREATE UNIQUE INDEX dir_record_by_kind ON dir_record (kind, kind_pos);
CREATE INDEX dir_record_by_id ON dir_record (kind, id24, key32);
CREATE INDEX dir_record_by_key ON dir_record (kind, key32);
)sql";

// A raw connection to the file, as another program has it.
class RawDatabase {
public:
    // A failed open is not reported here; it shows in the first statement, where Run returns false
    // and Number returns -1.
    explicit RawDatabase(const std::string& path) { sqlite3_open(path.c_str(), &m_db); }
    ~RawDatabase() { sqlite3_close(m_db); }
    // A copy would close the same handle a second time.
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    bool Run(const std::string& sql) {
        return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // Returns the first column of the first row, or -1 when the statement fails or yields no row.
    // A COUNT is never negative, so a test that expects 0 cannot pass on a broken query.
    int64_t Number(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        int64_t value = -1;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            value = sqlite3_column_int64(stmt, 0);
        }
        // After a failed prepare stmt is null, which sqlite3_finalize accepts, so both outcomes
        // can share this exit.
        sqlite3_finalize(stmt);
        return value;
    }
    std::vector<std::string> Texts(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        std::vector<std::string> texts;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                const unsigned char* text = sqlite3_column_text(stmt, 0);
                // SQLite's pointer is valid only until the next step, so the text is copied at
                // once. A NULL column becomes an empty string, which keeps one entry per row.
                texts.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
            }
        }
        sqlite3_finalize(stmt);
        return texts;
    }
    // The tables of an earlier version, as that version wrote them.
    bool Ensure(int version, int64_t& removed, std::string& error) {
        return EnsureSchema(m_db, error, removed, version);
    }
    // Adds a record the way the first version did, positions and all.
    bool InsertAsFirstVersion(uint32_t kind, const char* name, const char* id, const char* key,
                              const char* address) {
        // The values are pasted between quotes unescaped, so they must not contain a single quote.
        // A statement too long for the buffer loses its closing parenthesis and fails instead of
        // storing something else. Each position is one past the highest in its group: two primary
        // "office" records get name_pos 0 and 1, while a secondary one starts again at 0.
        char sql[1024];
        (void)std::snprintf(
            sql, sizeof sql,
            "INSERT INTO dir_record (kind, name, text16a, data128, text256, key32, "
            "id24, address, extra16, word1, word2, word3, value32, text16b, tail16, "
            "name_pos, kind_pos) VALUES (%u, '%s', '', zeroblob(128), '', '%s', '%s', "
            "'%s', '', 0, 0, 0, 0, '', zeroblob(16), "
            "(SELECT COALESCE(MAX(name_pos) + 1, 0) FROM dir_record WHERE kind = %u "
            "AND name = '%s'), "
            "(SELECT COALESCE(MAX(kind_pos) + 1, 0) FROM dir_record WHERE kind = %u))",
            kind, name, key, id, address, kind, name, kind);
        return Run(sql);
    }

private:
    sqlite3* m_db = nullptr;
};

// Puts the total in front of the addresses, so one comparison covers both the count and the order.
// The check inside is an EXPECT because ASSERT works only in functions that return void.
std::vector<std::string> Addresses(SqliteStore& store, uint32_t kind, const DirRecord& query,
                                   int32_t flags) {
    DirectoryPage page;
    std::string error;
    EXPECT_TRUE(store.FindPage(kind, query, flags, 0, 100, page, error)) << error;
    std::vector<std::string> out{std::to_string(page.total)};
    for (const DirRecord& r : page.records) out.push_back(TOV_TEXT(r.Address));
    return out;
}

using Strings = std::vector<std::string>;

TEST(DirectorySchemaTest, AFileOfTheFirstVersionIsUpgradedAtOpenAndKeepsServing) {
    const std::string path = ::testing::TempDir() + "/tovdird-first-version.sqlite";
    for (const char* suffix : {"", "-wal", "-shm"}) (void)std::remove((path + suffix).c_str());
    RawDatabase raw(path);
    // The script sets no user_version, so the file keeps SQLite's default of 0.
    ASSERT_TRUE(raw.Run(kFirstSchema));
    ASSERT_TRUE(raw.InsertAsFirstVersion(QK_PRIMARY, "office", "gw-01", "alpha", "p1"));
    ASSERT_TRUE(raw.InsertAsFirstVersion(QK_SECONDARY, "office", "gw-01", "alpha", "s1"));
    ASSERT_TRUE(raw.InsertAsFirstVersion(QK_PRIMARY, "office", "gw-02", "alpha", "p2"));

    std::string error;
    std::unique_ptr<SqliteStore> store = SqliteStore::Open(path, error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(raw.Number("PRAGMA user_version"), kSchemaVersion);
    // The upgrade has to drop this index of the first version. Number would give -1 if the query
    // itself failed, so 0 means the index is really gone.
    EXPECT_EQ(raw.Number("SELECT COUNT(*) FROM sqlite_master WHERE name = 'dir_record_by_id'"), 0);
    EXPECT_EQ(Addresses(*store, QK_PRIMARY, IdKeyQuery("gw-01", "alpha"), QF_ID24 | QF_KEY32),
              (Strings{"1", "p1"}));
    // QF_ID24 is not set, so the empty id does not narrow the search and both primary records with
    // this key match.
    EXPECT_EQ(Addresses(*store, QK_PRIMARY, IdKeyQuery("", "alpha"), QF_KEY32),
              (Strings{"2", "p1", "p2"}));
    EXPECT_EQ(Addresses(*store, QK_SECONDARY, DirRecord{}, 0), (Strings{"1", "s1"}));

    // New records go after the old ones, whether this store adds them or a
    // program that knows only the first version's table.
    ASSERT_TRUE(store->Insert(
        QK_PRIMARY, test::Record(QK_PRIMARY, "office", "gw-03", "alpha", "p3").record, error))
        << error;
    // The statement names only the first version's columns and must still succeed on the upgraded
    // table. The record must also reach the listings the store reads, although the store did not
    // add it.
    ASSERT_TRUE(raw.InsertAsFirstVersion(QK_PRIMARY, "office", "gw-04", "alpha", "p4"));
    EXPECT_EQ(Addresses(*store, QK_PRIMARY, NameQuery("office"), QF_NAME),
              (Strings{"4", "p1", "p2", "p3", "p4"}));
    EXPECT_EQ(Addresses(*store, QK_PRIMARY, IdKeyQuery("gw-04", "alpha"), QF_ID24 | QF_KEY32),
              (Strings{"1", "p4"}));

    // Opening it again changes nothing.
    store.reset();
    store = SqliteStore::Open(path, error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(Addresses(*store, QK_PRIMARY, DirRecord{}, 0),
              (Strings{"4", "p1", "p2", "p3", "p4"}));
}

// Returns a path with no database behind it. The write-ahead log and shared-memory files go too,
// so nothing of an earlier run can be read back into the new file; removing a file that does not
// exist is harmless.
std::string FreshFile(const char* name) {
    std::string path = ::testing::TempDir() + "/" + name;
    for (const char* suffix : {"", "-wal", "-shm"}) (void)std::remove((path + suffix).c_str());
    return path;
}

TEST(DirectorySchemaTest, ChangesMadeByAnotherProgramKeepListingsDense) {
    const std::string path = FreshFile("tovdird-raw-changes.sqlite");
    std::string error;
    std::unique_ptr<SqliteStore> store = SqliteStore::Open(path, error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_TRUE(StoreRecords(*store,
                             {test::Record(QK_PRIMARY, "office", "gw-01", "alpha", "p1"),
                              test::Record(QK_PRIMARY, "office", "gw-02", "alpha", "p2"),
                              test::Record(QK_PRIMARY, "office", "gw-03", "alpha", "p3"),
                              test::Record(QK_PRIMARY, "lab", "gw-04", "alpha", "p4")},
                             error))
        << error;
    RawDatabase raw(path);
    ASSERT_TRUE(raw.Run("DELETE FROM dir_record WHERE address = 'p1'"));
    ASSERT_TRUE(raw.Run("UPDATE dir_record SET name = 'office' WHERE address = 'p4'"));
    ASSERT_TRUE(raw.Run("UPDATE dir_record SET address = 'p2b' WHERE address = 'p2'"));
    // The listing starts as p1, p2, p3. Deleting p1 lets the last record, p3, take its place,
    // giving p3, p2; p4 then joins at the end when its name becomes "office". The changed address
    // leaves p2b where p2 was.
    EXPECT_EQ(Addresses(*store, QK_PRIMARY, NameQuery("office"), QF_NAME),
              (Strings{"3", "p3", "p2b", "p4"}));
    EXPECT_EQ(Addresses(*store, QK_PRIMARY, NameQuery("lab"), QF_NAME), (Strings{"0"}));
    // The id is stored as "gw-04", so this also checks that ids match regardless of case.
    EXPECT_EQ(Addresses(*store, QK_PRIMARY, IdKeyQuery("GW-04", "alpha"), QF_ID24 | QF_KEY32),
              (Strings{"1", "p4"}));
}

TEST(DirectorySchemaTest, AnUpgradeRebuildsListingsThatAnEarlierVersionLeftWithGaps) {
    const std::string path = FreshFile("tovdird-version-1-gap.sqlite");
    {
        std::string error;
        std::unique_ptr<SqliteStore> store = SqliteStore::Open(path, error);
        ASSERT_NE(store, nullptr) << error;
        ASSERT_TRUE(StoreRecords(*store, test::Group(QK_PRIMARY, "g", 4), error)) << error;
    }
    {
        // As a version 1 file looked after a record was deleted by hand: no
        // trigger took its position out of the listings.
        RawDatabase raw(path);
        // The tables stay as the current version made them; the lowered number alone makes the
        // next open treat the file as version 1.
        ASSERT_TRUE(raw.Run("PRAGMA user_version = 1"));
        for (const unsigned c : kListedCombinations) {
            // There is no IF EXISTS, so this also fails if a listed combination has no remove
            // trigger of that name.
            ASSERT_TRUE(raw.Run("DROP TRIGGER dir_match_remove_" + std::to_string(c)));
        }
        ASSERT_TRUE(raw.Run("DELETE FROM dir_record WHERE address = 'a-1'"));
        // Four listing rows now stand for three records, which is the gap the upgrade has to
        // repair.
        EXPECT_EQ(
            raw.Number(
                "SELECT COUNT(*) FROM dir_match WHERE name = 'g' AND key32 = '' AND id24 = ''"),
            4);
    }
    std::string error;
    std::unique_ptr<SqliteStore> store = SqliteStore::Open(path, error);
    ASSERT_NE(store, nullptr) << error;
    // The records come back in the order they were added. Filling the hole with the last record
    // would have given a-0, a-3, a-2, so this order shows the listing was built anew.
    EXPECT_EQ(Addresses(*store, QK_PRIMARY, NameQuery("g"), QF_NAME),
              (Strings{"3", "a-0", "a-2", "a-3"}));
    EXPECT_EQ(Addresses(*store, QK_PRIMARY, DirRecord{}, 0), (Strings{"3", "a-0", "a-2", "a-3"}));
    RawDatabase raw(path);
    EXPECT_EQ(raw.Number("PRAGMA user_version"), kSchemaVersion);
}

// The query fields in the order of kMatchColumns, with their flags.
constexpr int32_t kFieldFlags[] = {QF_NAME, QF_KEY32, QF_ID24, QF_EXTRA16, QF_TEXT16B};
const char* const kFieldValues[] = {"", "a", "b"};

// Field f of the combination `digits` (one base-3 digit per field).
const char* FieldValue(int digits, size_t f) {
    // Each division drops the lowest digit. For digits 5, which is 2 + 1 * 3, field 0 is "b",
    // field 1 is "a" and the others are empty.
    for (size_t i = 0; i < f; ++i) digits /= 3;
    return kFieldValues[digits % 3];
}

struct Answer {
    int64_t total = 0;
    std::vector<std::string> addresses;
};

// What a version 2 file answers, read as version 2 read it.
Answer AnswerOfVersionTwo(RawDatabase& raw, uint32_t kind, unsigned combination, int digits) {
    std::string where = "m.kind = " + std::to_string(kind);
    for (size_t f = 0; f < std::size(kMatchColumns); ++f) {
        // Bit f of the combination says whether field f is asked for. A field left out, or asked
        // for with an empty value, is matched as '' in its column: combination 3 with digits 3
        // looks for name '' and key32 'a', just as combination 2 does.
        const bool in = (combination >> f & 1u) != 0 && FieldValue(digits, f)[0] != '\0';
        where += std::string(" AND m.") + kMatchColumns[f] + " = '" +
                 (in ? FieldValue(digits, f) : "") + "'";
    }
    Answer answer;
    answer.total = raw.Number("SELECT COUNT(*) FROM dir_match AS m WHERE " + where);
    answer.addresses = raw.Texts(
        "SELECT r.address FROM dir_match AS m JOIN dir_record AS r ON r.row_id = m.row_id "
        "WHERE " +
        where + " ORDER BY m.pos");
    return answer;
}

Answer AnswerOfStore(SqliteStore& store, uint32_t kind, unsigned combination, int digits) {
    DirRecord query{};
    int32_t flags = 0;
    // The order must be that of kMatchColumns and kFieldFlags, since one index is used for all
    // three.
    char* fields[] = {query.Name, query.Key32, query.Id24, query.Extra16, query.Text16B};
    for (size_t f = 0; f < std::size(kMatchColumns); ++f) {
        if ((combination >> f & 1u) == 0) continue;
        // The flag is set even when the value is empty, whereas AnswerOfVersionTwo leaves such a
        // field out. Equal answers therefore also show that the store ignores a flagged field with
        // no value.
        flags |= kFieldFlags[f];
        std::strcpy(fields[f], FieldValue(digits, f));
    }
    DirectoryPage page;
    std::string error;
    // The limit of 1000 is above the 243 records of the test, so one page holds the whole answer.
    EXPECT_TRUE(store.FindPage(kind, query, flags, 0, 1000, page, error)) << error;
    Answer answer;
    answer.total = page.total;
    for (const DirRecord& r : page.records) answer.addresses.push_back(TOV_TEXT(r.Address));
    return answer;
}

TEST(DirectorySchemaTest, AnUpgradeFromVersionTwoWithEditsBehindItGivesTheSameAnswers) {
    const std::string path = FreshFile("tovdird-version-2-edited.sqlite");
    RawDatabase raw(path);
    int64_t removed = -1;
    std::string error;
    ASSERT_TRUE(raw.Ensure(2, removed, error)) << error;
    // Every combination of "", "a" and "b" in the five query fields.
    for (int digits = 0; digits < 243; ++digits) {
        // Every row gives 0 for both positions. The first version's unique index on kind and
        // kind_pos would refuse that at the second record of a kind.
        ASSERT_TRUE(raw.Run(
            "INSERT INTO dir_record (kind, name, text16a, data128, text256, key32, id24, address, "
            "extra16, word1, word2, word3, value32, text16b, tail16, name_pos, kind_pos) VALUES (" +
            std::to_string(digits % 5 == 0 ? QK_SECONDARY : QK_PRIMARY) + ", '" +
            FieldValue(digits, 0) + "', '', zeroblob(128), '', '" + FieldValue(digits, 1) + "', '" +
            FieldValue(digits, 2) + "', 'r-" + std::to_string(digits) + "', '" +
            FieldValue(digits, 3) + "', 0, 0, 0, 0, '" + FieldValue(digits, 4) +
            "', zeroblob(16), 0, 0)"));
    }
    // Edits that leave listings in an order no insertion gives: deletes
    // (the last record takes the hole), moves between listings, kind changes.
    for (int digits = 0; digits < 243; digits += 4) {
        const std::string row = "'r-" + std::to_string(digits) + "'";
        switch (digits % 3) {
            case 0:
                ASSERT_TRUE(raw.Run("DELETE FROM dir_record WHERE address = " + row));
                break;
            case 1:
                // Record 4 (name "a", key "a") now has the query fields of record 14, apart from
                // the case of the id. Their addresses still differ, and no duplicate is expected
                // to be removed below.
                ASSERT_TRUE(
                    raw.Run("UPDATE dir_record SET name = 'b', id24 = 'A' WHERE address = " + row));
                break;
            default:
                // The two kinds the table allows, 1282 and 513, add up to 1795, so the subtraction
                // turns each into the other.
                ASSERT_TRUE(
                    raw.Run("UPDATE dir_record SET kind = 1795 - kind WHERE address = " + row));
                break;
        }
    }
    std::map<std::tuple<uint32_t, unsigned, int>, Answer> before;
    int answered = 0;
    for (uint32_t kind : {QK_PRIMARY, QK_SECONDARY}) {
        for (unsigned c = 0; c < 32; ++c) {
            // Steps of 5 give 49 sets of values, so 2 kinds and 32 combinations make 3136
            // questions.
            for (int digits = 0; digits < 243; digits += 5) {
                Answer& answer = before[{kind, c, digits}];
                answer = AnswerOfVersionTwo(raw, kind, c, digits);
                // Only answers with at least two records can show a wrong order.
                if (answer.total > 1) ++answered;
            }
        }
    }
    ASSERT_GT(answered, 1000) << "the questions have answers to compare";

    std::unique_ptr<SqliteStore> store = SqliteStore::Open(path, error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(store->DuplicatesRemoved(), 0);
    EXPECT_EQ(raw.Number("PRAGMA user_version"), kSchemaVersion);
    for (const auto& [question, expected] : before) {
        const auto& [kind, c, digits] = question;
        Answer answer = AnswerOfStore(*store, kind, c, digits);
        EXPECT_EQ(answer.total, expected.total) << "combination " << c << " values " << digits;
        // Without a listing, the order is the one the records were added in.
        std::vector<std::string> wanted = expected.addresses;
        if (!IsListed(c)) {
            // Both sides are sorted, so for these combinations only the set of records is
            // compared, not its order.
            std::sort(wanted.begin(), wanted.end());
            std::sort(answer.addresses.begin(), answer.addresses.end());
        }
        EXPECT_EQ(answer.addresses, wanted) << "combination " << c << " values " << digits;
    }
    // Edits after the upgrade keep the listings dense.
    ASSERT_TRUE(raw.Run("DELETE FROM dir_record WHERE address = 'r-1'"));
    const Answer whole = AnswerOfStore(*store, QK_PRIMARY, 0, 0);
    EXPECT_EQ(whole.total, static_cast<int64_t>(whole.addresses.size()));
}

TEST(DirectorySchemaTest, AnUpgradeRemovesRecordsHeldTwiceAndSaysHowMany) {
    const std::string path = FreshFile("tovdird-version-2-twice.sqlite");
    RawDatabase raw(path);
    int64_t removed = -1;
    std::string error;
    ASSERT_TRUE(raw.Ensure(2, removed, error)) << error;
    // The third and fourth ids repeat the first, one of them in other case, and all other values
    // are equal. Two records are thus surplus, and the earliest of the three must stay.
    for (const char* id : {"gw-1", "gw-2", "GW-1", "gw-1", "gw-3"}) {
        ASSERT_TRUE(raw.InsertAsFirstVersion(QK_PRIMARY, "office", id, "k", "a"));
    }
    std::unique_ptr<SqliteStore> store = SqliteStore::Open(path, error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(store->DuplicatesRemoved(), 2);
    EXPECT_EQ(raw.Texts("SELECT id24 FROM dir_record ORDER BY row_id"),
              (Strings{"gw-1", "gw-2", "gw-3"}));
    DirectoryPage page;
    ASSERT_TRUE(store->FindPage(QK_PRIMARY, NameQuery("office"), QF_NAME, 0, 10, page, error));
    EXPECT_EQ(page.total, 3);
}

TEST(DirectorySchemaTest, AFileOfANewerVersionIsRefusedSayingSo) {
    const std::string path = ::testing::TempDir() + "/tovdird-newer-version.sqlite";
    for (const char* suffix : {"", "-wal", "-shm"}) (void)std::remove((path + suffix).c_str());
    {
        RawDatabase raw(path);
        // One above the current version is the smallest number that must be refused.
        ASSERT_TRUE(raw.Run("PRAGMA user_version = " + std::to_string(kSchemaVersion + 1)));
    }
    std::string error;
    EXPECT_EQ(SqliteStore::Open(path, error), nullptr);
    // Looking for the word keeps an open that failed for some other reason from passing the test.
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
    (void)std::remove(path.c_str());
}

}  // namespace
}  // namespace tov::server
