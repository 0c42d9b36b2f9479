// One connection to the directory database, whichever database holds it:
// SQLite (SqliteStore) or PostgreSQL (PostgresStore). Not shared between
// threads: every serving thread borrows its own from the StorePool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "query/query_formats.h"
#include "server/store/directory_source.h"

namespace tov::server {

// Why an insert or an update is refused when the record it would store is
// held already.
inline constexpr const char* kHeldAlready = "the directory holds that record already";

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

// What an import does with the directory and with a row equal in every field
// (id24 without regard to ASCII case) to a record held or to an earlier row.
struct ImportOptions {
    // The directory becomes exactly the imported records.
    bool replace = false;
    // Such rows are left out and counted; else any of them fails the import.
    bool skipDuplicates = false;
};

// Where a row of an import comes from: the file's index among the files of
// the import, and its line.
struct ImportRow {
    size_t source = 0;
    size_t line = 0;
};

// A row equal to a record held before the import (`held`), or else to the
// earlier row `earlier` of the import.
struct ImportDuplicate {
    ImportRow row;
    bool held = false;
    ImportRow earlier;
};

struct ImportSummary {
    size_t added = 0;
    size_t skipped = 0;
    // Without skipDuplicates: the rows that failed the import, in order.
    std::vector<ImportDuplicate> duplicates;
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

    // Reads from one state of the directory until EndSnapshot, whatever
    // other connections commit meanwhile: several reads that must agree,
    // such as both kinds of an export. Not within a batch.
    virtual bool BeginSnapshot(std::string& error) = 0;
    virtual void EndSnapshot() = 0;

    // Imports many records in one transaction, all or none: BeginImport,
    // ImportRecord for each row, then FinishImport, which commits unless a
    // row was refused as a duplicate (then `summary` names every such row
    // and it returns false with nothing changed); AbortImport gives up.
    // Other connections see the directory before or after, never between.
    virtual bool BeginImport(const ImportOptions& options, std::string& error) = 0;
    virtual bool ImportRecord(const KindedRecord& record, const ImportRow& row,
                              std::string& error) = 0;
    virtual bool FinishImport(ImportSummary& summary, std::string& error) = 0;
    virtual void AbortImport() = 0;

    // Appends one record of `kind` after the records already held for its
    // name. Refused when a record equal to it in every field is held.
    virtual bool Insert(uint32_t kind, const DirRecord& record, std::string& error) = 0;
    // Gives the record `id` a new kind and new fields. It keeps its place in
    // every listing whose fields it still matches, and goes to the end of
    // the others. False with a message when there is no such record.
    virtual bool Update(int64_t id, uint32_t kind, const DirRecord& record, std::string& error) = 0;
    // Removes the record `id`; the last record of each listing it was in
    // takes its place. False with a message when there is no such record.
    virtual bool Delete(int64_t id, std::string& error) = 0;

    // Calls `visit` for every record of `kind` whose flagged query fields
    // match as in FindPage, in the order of that listing, through the same
    // indexes; stops early when `visit` returns false.
    virtual bool VisitMatching(uint32_t kind, const DirRecord& query, int32_t flags,
                               const std::function<bool(const StoredRecord&)>& visit,
                               std::string& error) = 0;

    // Calls `visit` for every record, those of QK_PRIMARY first, each kind
    // in the order a listing of the whole kind delivers it; stops early when
    // `visit` returns false.
    virtual bool VisitRecords(const std::function<bool(const StoredRecord&)>& visit,
                              std::string& error) = 0;

    // Records that the upgrade of the tables, when this connection opened
    // them, removed because an earlier record was equal to each.
    virtual int64_t DuplicatesRemoved() const { return 0; }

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
