#include "server/store/sqlite/sqlite_schema.h"

#include <sqlite3.h>

#include <iterator>
#include <vector>

#include "server/store/newer_schema.h"
#include "server/store/record_columns.h"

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
)sql";

// A record's row in the listing of its whole kind, for taking it out; its
// rows in the other listings are found by a walk through their (small)
// groups, which saves an index as large as dir_match itself.
// Its condition is one that no request's statement holds: a term like
// "name = ''" would have SQLite compile a request's statement anew for every
// new value bound to name, to see whether the index applies.
constexpr const char* kWholeKindRow = "(name || key32 || id24 || extra16 || text16b) = ''";
const std::string kByRecordIndex =
    std::string("CREATE INDEX dir_match_by_record ON dir_match (row_id) WHERE ") + kWholeKindRow +
    ";";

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

// The dir_match rows of the group that `row` belongs to in the combination,
// each column after `prefix`.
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
    const std::string wholeKind = combination == 0 ? std::string(" AND ") + kWholeKindRow : "";
    return "UPDATE dir_match SET pos = -1 - pos WHERE " + group + wholeKind +
           " AND row_id = OLD.row_id AND " + FieldsHoldText(combination, "OLD") + ";" +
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

// While a bulk change holds a row in dir_bulk (inside its own transaction,
// so that no other connection ever sees it), the triggers stand aside: the
// bulk change keeps dir_match up to date itself, set by set.
constexpr const char* kNoBulkChange = "NOT EXISTS (SELECT 1 FROM dir_bulk)";

// Per precomputed combination, triggers that keep dir_match up to date on
// every insert, delete and update of dir_record, whoever makes them; the
// triggers of the other combinations, which earlier versions had, go.
std::string MatchTriggers(const std::vector<unsigned>& combinations, bool bulk) {
    std::string sql;
    for (unsigned c = 0; c < kCombinations; ++c) {
        const std::string n = std::to_string(c);
        for (const char* verb : {"", "add_", "remove_", "change_"}) {
            sql += "DROP TRIGGER IF EXISTS dir_match_" + std::string(verb) + n + ";\n";
        }
    }
    for (const unsigned c : combinations) {
        const std::string n = std::to_string(c);
        const std::string when = std::string(" WHEN ") + (bulk ? kNoBulkChange : "1") + " AND ";
        sql += "CREATE TRIGGER dir_match_add_" + n + " AFTER INSERT ON dir_record";
        sql += when + FieldsHoldText(c, "NEW") + " BEGIN " + AppendToGroup(c) + " END;\n";
        sql += "CREATE TRIGGER dir_match_remove_" + n + " AFTER DELETE ON dir_record";
        sql += when + FieldsHoldText(c, "OLD") + " BEGIN " + RemoveFromGroup(c) + " END;\n";
        sql += "CREATE TRIGGER dir_match_change_" + n + " AFTER UPDATE ON dir_record";
        sql += when + "(" + GroupChanges(c) + ") BEGIN " + RemoveFromGroup(c) + " ";
        sql += AppendToGroup(c) + " END;\n";
    }
    return sql;
}

std::vector<unsigned> Listed() {
    return {std::begin(kListedCombinations), std::end(kListedCombinations)};
}

// Every combination, as version 2 kept in dir_match.
std::vector<unsigned> EveryCombination() {
    std::vector<unsigned> all;
    for (unsigned c = 0; c < kCombinations; ++c) all.push_back(c);
    return all;
}

std::string AppendListingsOf(const char* rows, const std::vector<unsigned>& combinations) {
    std::string sql;
    for (const unsigned c : combinations) {
        std::string partition = "kind";
        for (size_t f = 0; f < std::size(kMatchColumns); ++f) {
            if (!InCombination(c, f)) continue;
            partition += std::string(", ") + kMatchColumns[f];
            if (std::string(kMatchColumns[f]) == "id24") partition += " COLLATE NOCASE";
        }
        // Each listing's last position is read once per new record, before
        // the first goes in: the window needs every row before it yields one.
        sql += "INSERT INTO dir_match SELECT " + MatchValues(c, "n") +
               ", (SELECT COALESCE(MAX(m.pos) + 1, 0) FROM dir_match AS m WHERE " +
               SameGroup(c, "n", "m.") + ") + ROW_NUMBER() OVER (PARTITION BY " + partition +
               " ORDER BY row_id) - 1, n.row_id FROM dir_record AS n WHERE " + rows + " AND " +
               FieldsHoldText(c, "n") + ";\n";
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

// Version 3: dir_match keeps the listings of the precomputed combinations
// only (their rows and positions stay as they were); the other combinations
// are read from dir_record through these indexes. Data fields of zero bytes
// are stored empty, one form for each value, so that equal records have
// equal rows; then records held twice are removed, the first one kept.
std::string VersionThree() {
    std::string prune =
        "DELETE FROM dir_match WHERE extra16 <> '' OR text16b <> '' OR "
        "(name <> '' AND (key32 <> '' OR id24 <> ''));\n"
        "DROP INDEX IF EXISTS dir_match_by_record;\n" +
        kByRecordIndex + "\n";
    return prune + R"sql(
CREATE TABLE IF NOT EXISTS dir_bulk (active INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS dir_record_by_extra16 ON dir_record (kind, extra16);
CREATE INDEX IF NOT EXISTS dir_record_by_text16b ON dir_record (kind, text16b);
UPDATE dir_record SET data128 = x'' WHERE data128 = zeroblob(128);
UPDATE dir_record SET tail16 = x'' WHERE tail16 = zeroblob(16);
)sql";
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

std::string SameRecordSql(const char* a, const char* b) {
    std::string sql = std::string(a) + ".kind = " + b + ".kind";
    for (const char* column : kRecordColumns) {
        sql += std::string(" AND ") + a + "." + column + " = " + b + "." + column;
        if (std::string(column) == "id24") sql += " COLLATE NOCASE";
    }
    return sql;
}

std::string AppendListings(const char* rows) { return AppendListingsOf(rows, Listed()); }

std::string FirstListings() {
    std::string sql;
    for (const unsigned c : kListedCombinations) {
        std::string partition = "kind";
        for (size_t f = 0; f < std::size(kMatchColumns); ++f) {
            if (!InCombination(c, f)) continue;
            partition += std::string(", ") + kMatchColumns[f];
            if (std::string(kMatchColumns[f]) == "id24") partition += " COLLATE NOCASE";
        }
        sql += "INSERT INTO dir_match SELECT " + MatchValues(c, "n") +
               ", ROW_NUMBER() OVER (PARTITION BY " + partition +
               " ORDER BY n.row_id) - 1, n.row_id FROM dir_record AS n WHERE " +
               FieldsHoldText(c, "n") + ";\n";
    }
    return sql;
}

const char* DropBulkIndexesSql() {
    return "DROP INDEX dir_match_by_record; DROP INDEX dir_record_by_extra16; "
           "DROP INDEX dir_record_by_text16b;";
}

std::string CreateBulkIndexesSql() {
    return kByRecordIndex +
           " CREATE INDEX dir_record_by_extra16 ON dir_record (kind, extra16); "
           "CREATE INDEX dir_record_by_text16b ON dir_record (kind, text16b);";
}

bool EnsureSchema(sqlite3* db, std::string& error, int64_t& duplicatesRemoved, int target) {
    duplicatesRemoved = 0;
    int version = 0;
    if (!ReadVersion(db, version, error) || RefuseNewer(version, kSchemaVersion, error))
        return false;
    if (version >= target) return true;
    // Another connection may be upgrading at the same time: decide again
    // once this one holds the write lock.
    if (!Execute(db, "BEGIN IMMEDIATE", error)) return false;
    bool ok = ReadVersion(db, version, error);
    if (ok && version < target && target == 2) {
        // Version 2, for the tests of the upgrade: every combination listed.
        ok = Execute(db, kRecordSchema, error) && Execute(db, kMatchSchema, error) &&
             Execute(db, MatchTriggers(EveryCombination(), false), error) &&
             Execute(db, AppendListingsOf("1", EveryCombination()), error) &&
             Execute(db, "PRAGMA user_version = 2", error);
    } else if (ok && version < target) {
        // Before version 2 dir_match is built anew; from version 2 on its
        // positions, which edits have shaped, are kept.
        ok = version < 2
                 ? Execute(db, kRecordSchema, error) && Execute(db, kMatchSchema, error) &&
                       Execute(db, MatchTriggers(Listed(), true), error) &&
                       Execute(db, VersionThree(), error) && Execute(db, AppendListings("1"), error)
                 : Execute(db, MatchTriggers(Listed(), true), error) &&
                       Execute(db, VersionThree(), error);
        ok = ok &&
             Execute(db,
                     "DELETE FROM dir_record WHERE row_id IN (SELECT n.row_id FROM dir_record AS "
                     "n WHERE EXISTS (SELECT 1 FROM dir_record AS o WHERE o.row_id < n.row_id "
                     "AND " +
                         SameRecordSql("o", "n") + "))",
                     error);
        if (ok) duplicatesRemoved = sqlite3_changes(db);
        ok = ok && Execute(db, "PRAGMA user_version = " + std::to_string(kSchemaVersion), error);
    }
    ok = ok && Execute(db, "COMMIT", error);
    if (!ok) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return ok;
}

}  // namespace tov::server
