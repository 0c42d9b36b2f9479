// The directory held by the server, in SQLite (tables: sqlite_schema.h).
// Whatever query fields a request carries, its total is one index seek and a
// page at any start is one seek plus its rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "query/query_formats.h"
#include "server/store/directory_connection.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tov::server {

class SqliteStore : public DirectoryConnection {
public:
    // Opens the database at `location` (a file name or an SQLite URI),
    // creating the schema when it is missing. Null with a message on failure.
    static std::unique_ptr<SqliteStore> Open(const std::string& location, std::string& error);
    ~SqliteStore() override;

    bool BeginBatch(std::string& error) override;
    bool CommitBatch(std::string& error) override;
    void RollbackBatch() override;

    bool Insert(uint32_t kind, const DirRecord& record, std::string& error) override;
    bool Update(int64_t id, uint32_t kind, const DirRecord& record, std::string& error) override;
    bool Delete(int64_t id, std::string& error) override;

    bool VisitRecords(const std::function<bool(const StoredRecord&)>& visit,
                      std::string& error) override;

    bool FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                  int32_t maxCount, DirectoryPage& page, std::string& error) override;

    int64_t RecordCount() override;
    int64_t RecordCountOfKind(uint32_t kind) override;
    // sqlite3_interrupt for a running statement; a wait for another
    // connection's lock gives up as well.
    void Interrupt() override;
    void Resume() override;

    // SQLite's plan for the statements FindPage runs, one line per step;
    // they are the same for every request.
    std::vector<std::string> ExplainPlan();
    // Virtual machine steps the last FindPage took: its work, independent
    // of the machine and of timing.
    int64_t LastFindSteps() const { return m_lastFindSteps; }

private:
    explicit SqliteStore(sqlite3* db) : m_db(db) {}
    bool Prepare();
    // The insert statements, on the first insert: a serving connection never
    // needs them, and the insert with its trigger is the largest statement.
    bool PrepareInsert();

    // The busy handler: waits for a lock held elsewhere, up to the busy
    // limit, unless interrupted.
    static int WaitForLock(void* store, int attempts);

    sqlite3* m_db = nullptr;
    std::atomic<bool> m_interrupted{false};
    bool FindPageInSnapshot(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                            int32_t maxCount, DirectoryPage& page, std::string& error);
    bool Change(const char* sql, int64_t id, const uint32_t* kind, const DirRecord* record,
                std::string& error);

    sqlite3_stmt* m_insert = nullptr;
    sqlite3_stmt* m_begin = nullptr;
    sqlite3_stmt* m_end = nullptr;
    sqlite3_stmt* m_count = nullptr;
    sqlite3_stmt* m_page = nullptr;
    int64_t m_lastFindSteps = 0;
};

}  // namespace tov::server
