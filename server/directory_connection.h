// One connection to the directory database, whichever database holds it:
// SQLite (DirectoryStore) or PostgreSQL (PostgresStore). Not shared between
// threads: every serving thread borrows its own from the StorePool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query/query_formats.h"
#include "server/record_csv.h"

namespace tov::server {

// One page of a query's matches.
struct DirectoryPage {
    int32_t total = 0;
    std::vector<DirRecord> records;
};

class DirectoryConnection {
public:
    virtual ~DirectoryConnection() = default;
    DirectoryConnection() = default;
    DirectoryConnection(const DirectoryConnection&) = delete;
    DirectoryConnection& operator=(const DirectoryConnection&) = delete;

    // Groups many inserts in one transaction.
    virtual bool BeginBatch(std::string& error) = 0;
    virtual bool CommitBatch(std::string& error) = 0;
    virtual void RollbackBatch() = 0;

    // Appends one record of `kind` after the records already held for its name.
    virtual bool Insert(uint32_t kind, const DirRecord& record, std::string& error) = 0;

    // Appends all the records, in their order, or on any error none of them.
    // By default one batch of inserts; a database with a faster bulk path
    // uses that instead.
    virtual bool InsertAll(const std::vector<KindedRecord>& records, std::string& error);

    // The records of `kind` whose flagged query fields equal the query's
    // exactly: how many there are, and up to `maxCount` of them from index
    // `start` on, in the order they were added. A flagged field that holds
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
