// The state of a bulk import into the SQLite directory (SqliteStore's
// BeginImport to FinishImport).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/store/sqlite/sqlite_store.h"

struct sqlite3_stmt;

namespace tov::server {

// Shared by the store's files: QK_PRIMARY and QK_SECONDARY only; the record
// columns (kRecordColumns) from column 0 of the statement's row on.
bool KnownKind(uint32_t kind, std::string& error);
void ReadRecord(sqlite3_stmt* stmt, DirRecord& record);

struct SqliteStore::Import {
    ImportOptions options;
    // The highest row before the import: the rows after it are its own.
    int64_t before = 0;
    // Nothing was held before: no row can equal a held record, and the
    // bulk indexes are built at the end.
    bool empty = false;
    // The rows inserted, in order, with where each came from.
    std::vector<std::pair<int64_t, ImportRow>> rows;
    // The inserted rows by their digest, to find a row equal to an earlier one.
    std::unordered_multimap<uint64_t, size_t> byDigest;
    ImportSummary summary;
};

}  // namespace tov::server
