#include "server/directory_schema.h"

#include <sqlite3.h>

#include <iterator>

namespace tov::server {
namespace {

// The records and the positions that Insert keeps, as every version has them.
constexpr const char* kRecordSchema = R"sql(
CREATE TABLE IF NOT EXISTS dir_record (
    row_id   INTEGER PRIMARY KEY,
    kind     INTEGER NOT NULL CHECK (kind IN (1282, 513)),
    name     TEXT NOT NULL,
    text16a  TEXT NOT NULL,
    data128  BLOB NOT NULL,
    text256  TEXT NOT NULL,
    key32    TEXT NOT NULL,
    id24     TEXT NOT NULL,
    address  TEXT NOT NULL,
    extra16  TEXT NOT NULL,
    word1    INTEGER NOT NULL,
    word2    INTEGER NOT NULL,
    word3    INTEGER NOT NULL,
    value32  INTEGER NOT NULL,
    text16b  TEXT NOT NULL,
    tail16   BLOB NOT NULL,
    name_pos INTEGER NOT NULL,
    kind_pos INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS dir_record_by_name ON dir_record (kind, name, name_pos);
CREATE UNIQUE INDEX IF NOT EXISTS dir_record_by_kind ON dir_record (kind, kind_pos);
)sql";

// Version 1: dir_match replaces the two indexes that served only some field
// combinations, and needed a scan of a whole group for the others.
constexpr const char* kMatchSchema = R"sql(
DROP INDEX IF EXISTS dir_record_by_id;
DROP INDEX IF EXISTS dir_record_by_key;
CREATE TABLE dir_match (
    kind    INTEGER NOT NULL,
    name    TEXT NOT NULL,
    key32   TEXT NOT NULL,
    id24    TEXT NOT NULL,
    extra16 TEXT NOT NULL,
    text16b TEXT NOT NULL,
    pos     INTEGER NOT NULL,
    row_id  INTEGER NOT NULL,
    PRIMARY KEY (kind, name, key32, id24, extra16, text16b, pos)
) WITHOUT ROWID;
)sql";

constexpr unsigned kCombinations = 1u << std::size(kMatchColumns);

bool InCombination(unsigned combination, size_t field) { return (combination >> field & 1u) != 0; }

// The dir_match columns of one combination for the record `row` ("NEW" in
// the trigger, "" for the table itself): the record's value, or ''.
std::string MatchValues(unsigned combination, const std::string& row) {
    std::string sql = row.empty() ? "kind" : row + ".kind";
    for (size_t f = 0; f < std::size(kMatchColumns); ++f) {
        sql += ", ";
        sql += InCombination(combination, f)
                   ? (row.empty() ? "" : row + ".") + std::string(kMatchColumns[f])
                   : std::string("''");
    }
    return sql;
}

// True when every field of the combination holds text in `row`; a record
// belongs to the combinations of its non-empty fields only.
std::string FieldsHoldText(unsigned combination, const std::string& row) {
    std::string sql = "1";
    for (size_t f = 0; f < std::size(kMatchColumns); ++f) {
        if (InCombination(combination, f)) {
            sql += " AND " + (row.empty() ? "" : row + ".") + kMatchColumns[f] + " <> ''";
        }
    }
    return sql;
}

// One trigger per combination, each guarded by WHEN: a record's insert runs
// only the triggers of its non-empty fields' combinations.
std::string MatchTriggers() {
    std::string sql;
    for (unsigned c = 0; c < kCombinations; ++c) {
        std::string same = "kind = NEW.kind";
        for (size_t f = 0; f < std::size(kMatchColumns); ++f) {
            same += std::string(" AND ") + kMatchColumns[f] + " = " +
                    (InCombination(c, f) ? "NEW." + std::string(kMatchColumns[f]) : "''");
        }
        sql += "CREATE TRIGGER dir_match_" + std::to_string(c) +
               " AFTER INSERT ON dir_record WHEN " + FieldsHoldText(c, "NEW") +
               " BEGIN INSERT INTO dir_match SELECT " + MatchValues(c, "NEW") +
               ", (SELECT COALESCE(MAX(pos) + 1, 0) FROM dir_match WHERE " + same +
               "), NEW.row_id; END;\n";
    }
    return sql;
}

// dir_match for the records already held, in the order they were added.
std::string MatchBackfill() {
    std::string sql;
    for (unsigned c = 0; c < kCombinations; ++c) {
        std::string partition = "kind";
        for (size_t f = 0; f < std::size(kMatchColumns); ++f) {
            if (InCombination(c, f)) partition += std::string(", ") + kMatchColumns[f];
        }
        sql += "INSERT INTO dir_match SELECT " + MatchValues(c, "") +
               ", ROW_NUMBER() OVER (PARTITION BY " + partition +
               " ORDER BY row_id) - 1, row_id FROM dir_record WHERE " + FieldsHoldText(c, "") +
               ";\n";
    }
    return sql;
}

bool Execute(sqlite3* db, const std::string& sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

bool ReadVersion(sqlite3* db, int& version, std::string& error) {
    sqlite3_stmt* stmt = nullptr;
    const bool ok =
        sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW;
    if (ok) version = sqlite3_column_int(stmt, 0);
    if (!ok) error = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return ok;
}

}  // namespace

bool EnsureSchema(sqlite3* db, std::string& error) {
    int version = 0;
    if (!ReadVersion(db, version, error)) return false;
    if (version >= kSchemaVersion) return true;
    // Another connection may be upgrading at the same time: decide again
    // once this one holds the write lock.
    if (!Execute(db, "BEGIN IMMEDIATE", error)) return false;
    const bool ok =
        ReadVersion(db, version, error) &&
        (version >= kSchemaVersion ||
         (Execute(db, kRecordSchema, error) && Execute(db, kMatchSchema, error) &&
          Execute(db, MatchTriggers(), error) && Execute(db, MatchBackfill(), error) &&
          Execute(db, "PRAGMA user_version = " + std::to_string(kSchemaVersion), error))) &&
        Execute(db, "COMMIT", error);
    if (!ok) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return ok;
}

}  // namespace tov::server
