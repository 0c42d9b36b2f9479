// Bulk import into the SQLite directory: one transaction, the prepared
// insert for every row, and the listings appended set by set at the end
// (dir_bulk holds the triggers back meanwhile).
#include <sqlite3.h>

#include <iterator>

#include "server/store/record_equality.h"
#include "server/store/sqlite/sqlite_import.h"
#include "server/store/sqlite/sqlite_schema.h"

namespace tov::server {
namespace {

// Runs one or more statements separated by semicolons, stopping at the first that fails. SQLite
// allocates the message, so it is copied and then freed here.
bool Exec(sqlite3* db, const std::string& sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

// MAX over an empty table is NULL, which COALESCE turns into 0, the value BeginImport takes to
// mean that no record is held.
int64_t HighestRow(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    int64_t highest = 0;
    if (sqlite3_prepare_v2(db, "SELECT COALESCE(MAX(row_id), 0) FROM dir_record", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        highest = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return highest;
}

}  // namespace

// Opens the batch transaction that holds the whole import. The dir_bulk row goes in first, so that
// the delete of a replace already runs with the triggers standing aside.
bool SqliteStore::BeginImport(const ImportOptions& options, std::string& error) {
    if (m_import != nullptr) {
        error = "an import is open already";
        return false;
    }
    if (!BeginBatch(error)) return false;
    // A replace empties the directory without the triggers: the listings
    // go with it, and are rebuilt from the new rows at the end.
    if (!Exec(m_db, "INSERT INTO dir_bulk VALUES (1)", error) ||
        (options.replace && !Exec(m_db, "DELETE FROM dir_match; DELETE FROM dir_record;", error))) {
        // The dir_bulk row belongs to the transaction, so the rollback removes it and the triggers
        // work again.
        RollbackBatch();
        return false;
    }
    // The highest row is read after the delete of a replace, so a replace counts as an import into
    // an empty directory.
    auto import = std::make_unique<Import>();
    import->options = options;
    import->before = HighestRow(m_db);
    import->empty = import->before == 0;
    // Filling the tables without these indexes spares updating them for each row. Dropping them is
    // part of the transaction, so a rollback brings them back.
    if (import->empty && !Exec(m_db, DropBulkIndexesSql(), error)) {
        RollbackBatch();
        return false;
    }
    // Set only once every step has succeeded: a failed begin leaves no import open, and another
    // can be started.
    m_import = std::move(import);
    return true;
}

// Reads a row back from dir_record through a statement prepared at the first call and kept in
// m_row. The 14 record columns fill columns 0 to 13, so kind is column 14.
bool SqliteStore::ReadRow(int64_t id, KindedRecord& record, std::string& error) {
    if (m_row == nullptr && sqlite3_prepare_v2(m_db,
                                               ("SELECT " + ColumnList("") +
                                                ", kind FROM dir_record WHERE "
                                                "row_id = ?1")
                                                   .c_str(),
                                               -1, &m_row, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(m_db);
        return false;
    }
    sqlite3_bind_int64(m_row, 1, id);
    const bool found = sqlite3_step(m_row) == SQLITE_ROW;
    if (found) {
        ReadRecord(m_row, record.record);
        record.kind = static_cast<uint32_t>(
            sqlite3_column_int64(m_row, static_cast<int>(std::size(kRecordColumns))));
    } else {
        error = sqlite3_errmsg(m_db);
    }
    // Ends the read; without the reset, binding the next id to the statement would fail.
    sqlite3_reset(m_row);
    return found;
}

// Adds one record unless an equal one came earlier in the import or was held before it. A
// duplicate still returns true, so that the caller goes on to the next record; false means the
// record could not be handled.
bool SqliteStore::ImportRecord(const KindedRecord& record, const ImportRow& row,
                               std::string& error) {
    if (m_import == nullptr) {
        error = "no import is open";
        return false;
    }
    if (!KnownKind(record.kind, error)) return false;
    Import& import = *m_import;
    const uint64_t digest = RecordDigest(record.kind, record.record);
    // An earlier row of the import with the same digest, equal in every field.
    const auto range = import.byDigest.equal_range(digest);
    // Different records can share a digest, so each candidate is read back and compared in full.
    // Memory holds only digests, row ids and origins, not the records themselves.
    for (auto it = range.first; it != range.second; ++it) {
        KindedRecord earlier{};
        if (!ReadRow(import.rows[it->second].first, earlier, error)) return false;
        if (SameStoredRecord(earlier.kind, earlier.record, record.kind, record.record)) {
            return Duplicate(ImportDuplicate{row, false, import.rows[it->second].second});
        }
    }
    // A record held before: the new rows are in no listing yet.
    if (!import.empty) {
        int64_t held = 0;
        if (!FindHeld(record.kind, record.record, 0, held, error)) return false;
        if (held != 0) return Duplicate(ImportDuplicate{row, true, {}});
    }
    // The digest is filed under the size of rows before the row is appended, which is the index it
    // is about to take: 0 for the first. The row id must be read before another insert changes it.
    if (!InsertRow(record.kind, record.record, error)) return false;
    import.byDigest.emplace(digest, import.rows.size());
    import.rows.emplace_back(sqlite3_last_insert_rowid(m_db), row);
    return true;
}

// Counts the duplicate when they are to be skipped; otherwise keeps it for FinishImport, which
// then refuses the whole import with the full list rather than the first one found.
bool SqliteStore::Duplicate(const ImportDuplicate& duplicate) {
    if (m_import->options.skipDuplicates) {
        ++m_import->summary.skipped;
    } else {
        m_import->summary.duplicates.push_back(duplicate);
    }
    return true;
}

bool SqliteStore::FinishImport(ImportSummary& summary, std::string& error) {
    if (m_import == nullptr) {
        error = "no import is open";
        return false;
    }
    // Moved out of the member, so the import is closed however this ends, and a later AbortImport
    // does nothing.
    std::unique_ptr<Import> import = std::move(m_import);
    summary = std::move(import->summary);
    summary.added = import->rows.size();
    // All or nothing: with 1000 new rows and 2 duplicates none is kept, and added goes back to 0.
    if (!summary.duplicates.empty()) {
        RollbackBatch();
        summary.added = 0;
        error = std::to_string(summary.duplicates.size()) + " duplicate records";
        return false;
    }
    // Picks out the import's own rows: with 500 as the highest row before, the condition is
    // n.row_id > 500.
    const std::string after = "n.row_id > " + std::to_string(import->before);
    // FirstListings numbers from 0 without looking for earlier positions, which is right only
    // while dir_match is empty. AppendListings continues after each listing's last position, and
    // its indexes were never dropped.
    const bool listed = import->empty ? Exec(m_db, FirstListings(), error) &&
                                            Exec(m_db, CreateBulkIndexesSql(), error)
                                      : Exec(m_db, AppendListings(after.c_str()), error);
    // The dir_bulk row must go before the commit: left in place, it would keep the triggers off
    // for every later change, on all connections.
    if (!listed || !Exec(m_db, "DELETE FROM dir_bulk", error) || !CommitBatch(error)) {
        RollbackBatch();
        summary.added = 0;
        return false;
    }
    return true;
}

// The rollback also restores what a replace deleted. Without an open import nothing happens, so a
// batch begun for other work is left alone.
void SqliteStore::AbortImport() {
    if (m_import == nullptr) return;
    m_import.reset();
    RollbackBatch();
}

}  // namespace tov::server
