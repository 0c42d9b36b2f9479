// The directory held by the server, in SQLite: one row per DirRecord and
// query kind. Every record also carries its position within its (kind, name)
// group and within its kind, both dense from 0, so that a page at any start
// is one index seek and the total of a group is the last position plus one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/query_formats.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tov::server {

// One page of a query's matches.
struct DirectoryPage {
    int32_t total = 0;
    std::vector<DirRecord> records;
};

// One connection to the directory database. Not shared between threads:
// every serving thread opens its own.
class DirectoryStore {
public:
    // Opens the database at `location` (a file name or an SQLite URI),
    // creating the schema when it is missing. Null with a message on failure.
    static std::unique_ptr<DirectoryStore> Open(const std::string& location, std::string& error);
    ~DirectoryStore();
    DirectoryStore(const DirectoryStore&) = delete;
    DirectoryStore& operator=(const DirectoryStore&) = delete;

    // Groups many inserts in one transaction.
    bool BeginBatch(std::string& error);
    bool CommitBatch(std::string& error);
    void RollbackBatch();

    // Appends one record of `kind` after the records already held for its name.
    bool Insert(uint32_t kind, const DirRecord& record, std::string& error);

    // The records of `kind` whose flagged query fields equal the query's
    // exactly: how many there are, and up to `maxCount` of them from index
    // `start` on, in the order they were added.
    bool FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                  int32_t maxCount, DirectoryPage& page, std::string& error);

    // Number of records of both kinds.
    int64_t RecordCount();

    // SQLite's plan for the statements FindPage runs for `flags`, one line per step.
    std::vector<std::string> ExplainPlan(int32_t flags);

private:
    explicit DirectoryStore(sqlite3* db) : m_db(db) {}
    bool Prepare();
    sqlite3_stmt* CountStatement(int32_t flags, std::string& error);
    sqlite3_stmt* PageStatement(int32_t flags, std::string& error);

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_insert = nullptr;
    sqlite3_stmt* m_nextNamePos = nullptr;
    sqlite3_stmt* m_nextKindPos = nullptr;
    // Indexed by the query-field flags reduced to five bits.
    sqlite3_stmt* m_count[32] = {};
    sqlite3_stmt* m_page[32] = {};
};

// The query-field flags the store matches on; other bits are ignored.
inline constexpr int32_t kMatchableFlags = QF_NAME | QF_KEY32 | QF_ID24 | QF_EXTRA16 | QF_TEXT16B;

}  // namespace tov::server
