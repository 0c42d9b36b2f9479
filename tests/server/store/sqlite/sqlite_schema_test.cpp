#include "server/store/sqlite/sqlite_schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>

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
    explicit RawDatabase(const std::string& path) { sqlite3_open(path.c_str(), &m_db); }
    ~RawDatabase() { sqlite3_close(m_db); }
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    bool Run(const std::string& sql) {
        return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    int64_t Number(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        int64_t value = -1;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            value = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
        return value;
    }
    // Adds a record the way the first version did, positions and all.
    bool InsertAsFirstVersion(uint32_t kind, const char* name, const char* id, const char* key,
                              const char* address) {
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
    ASSERT_TRUE(raw.Run(kFirstSchema));
    ASSERT_TRUE(raw.InsertAsFirstVersion(QK_PRIMARY, "office", "gw-01", "alpha", "p1"));
    ASSERT_TRUE(raw.InsertAsFirstVersion(QK_SECONDARY, "office", "gw-01", "alpha", "s1"));
    ASSERT_TRUE(raw.InsertAsFirstVersion(QK_PRIMARY, "office", "gw-02", "alpha", "p2"));

    std::string error;
    std::unique_ptr<SqliteStore> store = SqliteStore::Open(path, error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(raw.Number("PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(raw.Number("SELECT COUNT(*) FROM sqlite_master WHERE name = 'dir_record_by_id'"), 0);
    EXPECT_EQ(Addresses(*store, QK_PRIMARY, IdKeyQuery("gw-01", "alpha"), QF_ID24 | QF_KEY32),
              (Strings{"1", "p1"}));
    EXPECT_EQ(Addresses(*store, QK_PRIMARY, IdKeyQuery("", "alpha"), QF_KEY32),
              (Strings{"2", "p1", "p2"}));
    EXPECT_EQ(Addresses(*store, QK_SECONDARY, DirRecord{}, 0), (Strings{"1", "s1"}));

    // New records go after the old ones, whether this store adds them or a
    // program that knows only the first version's table.
    ASSERT_TRUE(store->Insert(
        QK_PRIMARY, test::Record(QK_PRIMARY, "office", "gw-03", "alpha", "p3").record, error))
        << error;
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
    EXPECT_EQ(Addresses(*store, QK_PRIMARY, NameQuery("office"), QF_NAME),
              (Strings{"3", "p3", "p2b", "p4"}));
    EXPECT_EQ(Addresses(*store, QK_PRIMARY, NameQuery("lab"), QF_NAME), (Strings{"0"}));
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
        ASSERT_TRUE(raw.Run("PRAGMA user_version = 1"));
        for (const unsigned c : kListedCombinations) {
            ASSERT_TRUE(raw.Run("DROP TRIGGER dir_match_remove_" + std::to_string(c)));
        }
        ASSERT_TRUE(raw.Run("DELETE FROM dir_record WHERE address = 'a-1'"));
        EXPECT_EQ(
            raw.Number(
                "SELECT COUNT(*) FROM dir_match WHERE name = 'g' AND key32 = '' AND id24 = ''"),
            4);
    }
    std::string error;
    std::unique_ptr<SqliteStore> store = SqliteStore::Open(path, error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(Addresses(*store, QK_PRIMARY, NameQuery("g"), QF_NAME),
              (Strings{"3", "a-0", "a-2", "a-3"}));
    EXPECT_EQ(Addresses(*store, QK_PRIMARY, DirRecord{}, 0), (Strings{"3", "a-0", "a-2", "a-3"}));
    RawDatabase raw(path);
    EXPECT_EQ(raw.Number("PRAGMA user_version"), kSchemaVersion);
}

TEST(DirectorySchemaTest, AFileOfANewerVersionIsRefusedSayingSo) {
    const std::string path = ::testing::TempDir() + "/tovdird-newer-version.sqlite";
    for (const char* suffix : {"", "-wal", "-shm"}) (void)std::remove((path + suffix).c_str());
    {
        RawDatabase raw(path);
        ASSERT_TRUE(raw.Run("PRAGMA user_version = " + std::to_string(kSchemaVersion + 1)));
    }
    std::string error;
    EXPECT_EQ(SqliteStore::Open(path, error), nullptr);
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
    (void)std::remove(path.c_str());
}

}  // namespace
}  // namespace tov::server
