// The directory held by the server, in SQLite (tables: directory_schema.h).
// Whatever query fields a request carries, its total is one index seek and a
// page at any start is one seek plus its rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "query/query_formats.h"
#include "server/directory_connection.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tov::server {

// One connection to the directory database. Not shared between threads:
// every serving thread opens its own.
class DirectoryStore : public DirectoryConnection {
public:
    // Opens the database at `location` (a file name or an SQLite URI),
    // creating the schema when it is missing. Null with a message on failure.
    static std::unique_ptr<DirectoryStore> Open(const std::string& location, std::string& error);
    ~DirectoryStore() override;

    // Groups many inserts in one transaction.
    bool BeginBatch(std::string& error) override;
    bool CommitBatch(std::string& error) override;
    void RollbackBatch() override;

    // Appends one record of `kind` after the records already held for its name.
    bool Insert(uint32_t kind, const DirRecord& record, std::string& error) override;
    // Gives the record `id` a new kind and new fields. It keeps its place in
    // every listing whose fields it still matches, and goes to the end of
    // the others. False with a message when there is no such record.
    bool Update(int64_t id, uint32_t kind, const DirRecord& record, std::string& error) override;
    // Removes the record `id`; the last record of each listing it was in
    // takes its place. False with a message when there is no such record.
    bool Delete(int64_t id, std::string& error) override;

    // Calls `visit` for every record, those of QK_PRIMARY first, each kind
    // in the order a listing of the whole kind delivers it; stops early when
    // `visit` returns false.
    bool VisitRecords(const std::function<bool(const StoredRecord&)>& visit,
                      std::string& error) override;

    // The records of `kind` whose flagged query fields equal the query's
    // exactly (Id24 without regard to ASCII case): how many there are, and up
    // to `maxCount` of them from index `start` on, both from one snapshot of
    // the directory, in the order they were added. A flagged field that holds
    // no text is not matched, as if its flag were clear (a client sets a
    // flag exactly when the field holds text).
    bool FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                  int32_t maxCount, DirectoryPage& page, std::string& error) override;

    // Number of records of both kinds.
    int64_t RecordCount() override;

    // SQLite's plan for the statements FindPage runs, one line per step;
    // they are the same for every request.
    std::vector<std::string> ExplainPlan();
    // Virtual machine steps the last FindPage took: its work, independent
    // of the machine and of timing.
    int64_t LastFindSteps() const { return m_lastFindSteps; }

private:
    explicit DirectoryStore(sqlite3* db) : m_db(db) {}
    bool Prepare();
    // The insert statements, on the first insert: a serving connection never
    // needs them, and the insert with its trigger is the largest statement.
    bool PrepareInsert();

    sqlite3* m_db = nullptr;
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
