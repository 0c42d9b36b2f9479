#include "server/store/sqlite/sqlite_schema.h"

#include <sqlite3.h>

#include <iterator>

#include "server/store/newer_schema.h"

namespace tov::server {
namespace {

// The records, as every version has them.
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
)sql";

// Version 2 (version 1 lacked the row_id index, the collation of id24 and
// the delete and update triggers): dir_match is built anew from the records.
// The indexes on name_pos and kind_pos go: those columns are no longer kept
// up to date (inserts write 0), and a renamed record would collide in them.
constexpr const char* kMatchSchema = R"sql(
DROP INDEX IF EXISTS dir_record_by_id;
DROP INDEX IF EXISTS dir_record_by_key;
DROP INDEX IF EXISTS dir_record_by_name;
DROP INDEX IF EXISTS dir_record_by_kind;
DROP TABLE IF EXISTS dir_match;
CREATE TABLE dir_match (
    kind    INTEGER NOT NULL,
    name    TEXT NOT NULL,
    key32   TEXT NOT NULL,
    id24    TEXT NOT NULL COLLATE NOCASE,
    extra16 TEXT NOT NULL,
    text16b TEXT NOT NULL,
    pos     INTEGER NOT NULL,
    row_id  INTEGER NOT NULL,
    PRIMARY KEY (kind, name, key32, id24, extra16, text16b, pos)
) WITHOUT ROWID;
CREATE INDEX dir_match_by_record ON dir_match (row_id);
)sql";

constexpr unsigned kCombinations = 1u << std::size(kMatchColumns);

bool InCombination(unsigned combination, size_t field) { return (combination >> field & 1u) != 0; }

std::string Qualified(const std::string& row, const char* column) {
    return row.empty() ? std::string(column) : row + "." + column;
}

// The dir_match columns of one combination for the record `row` ("NEW" in
// the trigger, "" for the table itself): the record's value, or ''.
std::string MatchValues(unsigned combination, const std::string& row) {
    std::string sql = Qualified(row, "kind");
    for (size_t f = 0; f < std::size(kMatchColumns); ++f) {
        sql += ", ";
        sql += InCombination(combination, f) ? Qualified(row, kMatchColumns[f]) : "''";
    }
    return sql;
}

// True when every field of the combination holds text in `row`; a record
// belongs to the combinations of its non-empty fields only.
std::string FieldsHoldText(unsigned combination, const std::string& row) {
    std::string sql = "1";
    for (size_t f = 0; f < std::size(kMatchColumns); ++f) {
        if (InCombination(combination, f)) {
            sql += " AND " + Qualified(row, kMatchColumns[f]) + " <> ''";
        }
    }
    return sql;
}

// The dir_match rows of the group that `row` belongs to in the combination.
// `prefix` "+" keeps SQLite from seeking the group by its primary key, for
// the statement that finds a record's own row through dir_match_by_record.
std::string SameGroup(unsigned combination, const std::string& row, const char* prefix = "") {
    std::string sql = std::string(prefix) + "kind = " + row + ".kind";
    for (size_t f = 0; f < std::size(kMatchColumns); ++f) {
        sql += std::string(" AND ") + prefix + kMatchColumns[f] + " = " +
               (InCombination(combination, f) ? row + "." + kMatchColumns[f] : "''");
    }
    return sql;
}

// Appends the record NEW at the end of its group.
std::string AppendToGroup(unsigned combination) {
    return "INSERT INTO dir_match SELECT " + MatchValues(combination, "NEW") +
           ", (SELECT COALESCE(MAX(pos) + 1, 0) FROM dir_match WHERE " +
           SameGroup(combination, "NEW") + "), NEW.row_id WHERE " +
           FieldsHoldText(combination, "NEW") + ";";
}

// Takes the record OLD out of its group, moving the group's last record into
// its place: positions stay dense, and no record ever moves to a higher
// position, so a reader paging upwards never meets a record twice. (Its row
// is parked at -1 - pos meanwhile, as the primary key holds pos.)
std::string RemoveFromGroup(unsigned combination) {
    const std::string group = SameGroup(combination, "OLD");
    const std::string freed = "(SELECT -1 - pos FROM dir_match WHERE " + group + " AND pos < 0)";
    // A record outside the combination has no row in it; with its empty
    // fields as '' it would name the group of a smaller combination.
    return "UPDATE dir_match SET pos = -1 - pos WHERE row_id = OLD.row_id AND " +
           SameGroup(combination, "OLD", "+") + " AND " + FieldsHoldText(combination, "OLD") + ";" +
           " UPDATE dir_match SET pos = " + freed + " WHERE " + group +
           " AND pos = (SELECT MAX(pos) FROM dir_match WHERE " + group + ") AND pos > " + freed +
           ";" + " DELETE FROM dir_match WHERE " + group + " AND pos < 0;";
}

// True when an update moves the record to another group of the combination.
// A change of case in id24 keeps it in its group, as id24 matches without
// regard to case.
std::string GroupChanges(unsigned combination) {
    std::string sql = "OLD.row_id IS NOT NEW.row_id OR OLD.kind IS NOT NEW.kind";
    for (size_t f = 0; f < std::size(kMatchColumns); ++f) {
        if (!InCombination(combination, f)) continue;
        const std::string column = kMatchColumns[f];
        sql += " OR OLD." + column;
        sql += " IS NOT NEW." + column;
        if (column == "id24") sql += " COLLATE NOCASE";
    }
    return sql;
}

// Per combination, triggers that keep dir_match up to date on every insert,
// delete and update of dir_record, whoever makes them.
std::string MatchTriggers() {
    std::string sql;
    for (unsigned c = 0; c < kCombinations; ++c) {
        const std::string n = std::to_string(c);
        // Those of version 1, and any left by an upgrade to a later version.
        for (const char* verb : {"", "add_", "remove_", "change_"}) {
            sql += "DROP TRIGGER IF EXISTS dir_match_" + std::string(verb) + n + ";\n";
        }
        sql += "CREATE TRIGGER dir_match_add_" + n + " AFTER INSERT ON dir_record WHEN " +
               FieldsHoldText(c, "NEW") + " BEGIN " + AppendToGroup(c) + " END;\n";
        sql += "CREATE TRIGGER dir_match_remove_" + n + " AFTER DELETE ON dir_record WHEN " +
               FieldsHoldText(c, "OLD") + " BEGIN " + RemoveFromGroup(c) + " END;\n";
        sql += "CREATE TRIGGER dir_match_change_" + n + " AFTER UPDATE ON dir_record WHEN " +
               GroupChanges(c) + " BEGIN " + RemoveFromGroup(c) + " " + AppendToGroup(c) +
               " END;\n";
    }
    return sql;
}

// dir_match for the records already held, in the order they were added.
std::string MatchBackfill() {
    std::string sql;
    for (unsigned c = 0; c < kCombinations; ++c) {
        std::string partition = "kind";
        for (size_t f = 0; f < std::size(kMatchColumns); ++f) {
            if (!InCombination(c, f)) continue;
            partition += std::string(", ") + kMatchColumns[f];
            if (std::string(kMatchColumns[f]) == "id24") partition += " COLLATE NOCASE";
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
    if (!ReadVersion(db, version, error) || RefuseNewer(version, kSchemaVersion, error))
        return false;
    if (version == kSchemaVersion) return true;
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
