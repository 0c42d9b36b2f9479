// One connection to the directory database, whichever database holds it:
// SQLite (DirectoryStore) or PostgreSQL (PostgresStore). Not shared between
// threads: every serving thread borrows its own from the StorePool.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "query/query_formats.h"

namespace tov::server {

// One page of a query's matches.
struct DirectoryPage {
    int32_t total = 0;
    std::vector<DirRecord> records;
};

// A record as the store holds it: its row, its kind, its fields.
struct StoredRecord {
    int64_t id = 0;
    uint32_t kind = 0;
    DirRecord record{};
};

class DirectoryConnection {
public:
    virtual ~DirectoryConnection() = default;
    DirectoryConnection() = default;
    DirectoryConnection(const DirectoryConnection&) = delete;
    DirectoryConnection& operator=(const DirectoryConnection&) = delete;

    // Groups many changes in one transaction.
    virtual bool BeginBatch(std::string& error) = 0;
    virtual bool CommitBatch(std::string& error) = 0;
    virtual void RollbackBatch() = 0;

    // Appends one record of `kind` after the records already held for its name.
    virtual bool Insert(uint32_t kind, const DirRecord& record, std::string& error) = 0;
    // Gives the record `id` a new kind and new fields. It keeps its place in
    // every listing whose fields it still matches, and goes to the end of
    // the others. False with a message when there is no such record.
    virtual bool Update(int64_t id, uint32_t kind, const DirRecord& record, std::string& error) = 0;
    // Removes the record `id`; the last record of each listing it was in
    // takes its place. False with a message when there is no such record.
    virtual bool Delete(int64_t id, std::string& error) = 0;

    // Calls `visit` for every record, those of QK_PRIMARY first, each kind
    // in the order a listing of the whole kind delivers it; stops early when
    // `visit` returns false.
    virtual bool VisitRecords(const std::function<bool(const StoredRecord&)>& visit,
                              std::string& error) = 0;

    // The records of `kind` whose flagged query fields equal the query's
    // exactly (Id24 without regard to ASCII case): how many there are, and up
    // to `maxCount` of them from index `start` on, both from one snapshot of
    // the directory, in the order they were added. A flagged field that holds
    // no text is not matched, as if its flag were clear (a client sets a
    // flag exactly when the field holds text).
    virtual bool FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                          int32_t maxCount, DirectoryPage& page, std::string& error) = 0;

    // Number of records of both kinds.
    virtual int64_t RecordCount() = 0;

    // False once the connection to the database is lost: the connection is
    // then closed rather than used again.
    virtual bool Usable() const { return true; }
};

}  // namespace tov::server
