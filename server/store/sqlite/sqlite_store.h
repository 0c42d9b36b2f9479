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
    bool BeginSnapshot(std::string& error) override;
    void EndSnapshot() override;

    bool BeginImport(const ImportOptions& options, std::string& error) override;
    bool ImportRecord(const KindedRecord& record, const ImportRow& row,
                      std::string& error) override;
    bool FinishImport(ImportSummary& summary, std::string& error) override;
    void AbortImport() override;

    bool Insert(uint32_t kind, const DirRecord& record, std::string& error) override;
    bool Update(int64_t id, uint32_t kind, const DirRecord& record, std::string& error) override;
    bool Delete(int64_t id, std::string& error) override;

    bool VisitRecords(const std::function<bool(const StoredRecord&)>& visit,
                      std::string& error) override;
    bool VisitMatching(uint32_t kind, const DirRecord& query, int32_t flags,
                       const std::function<bool(const StoredRecord&)>& visit,
                       std::string& error) override;

    bool FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                  int32_t maxCount, DirectoryPage& page, std::string& error) override;

    int64_t RecordCount() override;
    int64_t RecordCountOfKind(uint32_t kind) override;
    // sqlite3_interrupt for a running statement; a wait for another
    // connection's lock gives up as well.
    void Interrupt() override;
    void Resume() override;

    // SQLite's plan for the statements FindPage runs, one line per step:
    // those of the combinations with a listing (the same statements for
    // all), or those of every other combination.
    std::vector<std::string> ExplainPlan(bool listed = true);
    // Records the upgrade at open removed as equal to an earlier one.
    int64_t DuplicatesRemoved() const override { return m_duplicatesRemoved; }
    // Virtual machine steps the last FindPage took: its work, independent
    // of the machine and of timing.
    int64_t LastFindSteps() const { return m_lastFindSteps; }

private:
    explicit SqliteStore(sqlite3* db);
    bool Prepare();
    // The insert statements, on the first insert: a serving connection never
    // needs them, and the insert with its trigger is the largest statement.
    bool PrepareInsert();

    // The busy handler: waits for a lock held elsewhere, up to the busy
    // limit, unless interrupted.
    static int WaitForLock(void* store, int attempts);

    sqlite3* m_db = nullptr;
    std::atomic<bool> m_interrupted{false};
    using RecordVisit = std::function<bool(const StoredRecord&)>;
    // With `visit`, hands it the records instead of counting them and
    // filling `page`.
    bool FindPageInSnapshot(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                            int32_t maxCount, DirectoryPage& page, std::string& error,
                            const RecordVisit* visit = nullptr);
    // The count and page statements of a combination of query fields.
    bool Statements(unsigned combination, sqlite3_stmt*& count, sqlite3_stmt*& rows);
    // The row of a record equal to `record` other than `except` (0: none),
    // through the listings; 0 when there is none.
    bool FindHeld(uint32_t kind, const DirRecord& record, int64_t except, int64_t& held,
                  std::string& error);
    bool InsertRow(uint32_t kind, const DirRecord& record, std::string& error);
    bool ReadRow(int64_t id, KindedRecord& record, std::string& error);
    // Skips or keeps the duplicate row as the import was told to; true.
    bool Duplicate(const ImportDuplicate& duplicate);
    bool Change(const char* sql, int64_t id, const uint32_t* kind, const DirRecord* record,
                std::string& error);

    sqlite3_stmt* m_insert = nullptr;
    sqlite3_stmt* m_row = nullptr;
    sqlite3_stmt* m_unlistedCount[32] = {};
    sqlite3_stmt* m_unlistedPage[32] = {};
    sqlite3_stmt* m_held[8] = {};
    int64_t m_duplicatesRemoved = 0;
    struct Import;
    std::unique_ptr<Import> m_import;
    sqlite3_stmt* m_begin = nullptr;
    sqlite3_stmt* m_end = nullptr;
    sqlite3_stmt* m_count = nullptr;
    sqlite3_stmt* m_page = nullptr;
    int64_t m_lastFindSteps = 0;
};

}  // namespace tov::server
