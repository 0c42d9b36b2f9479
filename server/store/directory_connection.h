// One connection to the directory database, whichever database holds it:
// SQLite (SqliteStore) or PostgreSQL (PostgresStore). Not shared between
// threads: every serving thread borrows its own from the StorePool.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "query/query_formats.h"
#include "server/store/directory_source.h"

namespace tov::server {

// A record and its kind, as it is added.
struct KindedRecord {
    uint32_t kind;
    DirRecord record;
};

// A record as the store holds it: its row, its kind, its fields.
struct StoredRecord {
    int64_t id = 0;
    uint32_t kind = 0;
    DirRecord record{};
};

class DirectoryConnection : public DirectorySource {
public:
    ~DirectoryConnection() override = default;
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

    // Number of records of both kinds.
    virtual int64_t RecordCount() = 0;
    // Number of records of `kind`; -1 when the database cannot tell.
    virtual int64_t RecordCountOfKind(uint32_t kind) = 0;

    // False once the connection to the database is lost: the connection is
    // then closed rather than used again.
    virtual bool Usable() const { return true; }

    // Makes the call in progress on another thread fail soon, and so every
    // call after it until Resume. From any thread, while the connection is
    // open. A connection that cannot stop its call otherwise cuts its link
    // to the database, and is then no longer Usable.
    virtual void Interrupt() {}
    virtual void Resume() {}
};

}  // namespace tov::server
