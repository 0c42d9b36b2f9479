/*
 * Stores, changes and pages directory records through one SQLite connection, held with its
 * prepared statements for the life of the object. Open upgrades the schema before it prepares
 * statements, since they name the schema's tables. A page request becomes a combination of field
 * bits, which picks either the shared pair of count and page statements over dir_match or a pair
 * built for that combination on first use. Insert and Update first look for an equal record and
 * refuse if one is found. Batches and snapshots are transactions on the same connection, so a
 * FindPage called inside one joins it.
 */
#include "server/store/sqlite/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>

#include "server/store/record_columns.h"
#include "server/store/record_equality.h"
#include "server/store/sqlite/sqlite_file_check.h"
#include "server/store/sqlite/sqlite_import.h"
#include "server/store/sqlite/sqlite_schema.h"

namespace tov::server {
namespace {

// Statement parameters: ?1 kind, ?2..?6 the query fields in the order of
// kMatchColumns, ?7 start, ?8 limit.
constexpr int kKindParam = 1;
// Field f is bound to ?2 + f: name is ?2, key32 ?3, id24 ?4, extra16 ?5 and text16b ?6. PageSql
// and UnlistedPageSql write ?7 and ?8 as literals, so a sixth field would have to move those as
// well as these constants.
constexpr int kFirstFieldParam = 2;
constexpr int kStartParam = 7;
constexpr int kLimitParam = 8;

// Only the lengths are compared here. The order must agree too: the same index f picks the column
// in the SQL and the member whose bytes are bound to it.
static_assert(std::size(kMatchFields) == std::size(kMatchColumns));

// The records with one combination of field values, the unflagged fields
// being ''. Every request runs these two statements, whatever it carries.
std::string SameFields() {
    std::string sql = " WHERE m.kind = ?1";
    // All five columns are compared, the unused ones with '', because one record has rows in
    // several listings. A request by name alone must meet key32 = '' and the rest; without those
    // tests it would mix in rows of the listing by name and key.
    for (size_t f = 0; f < std::size(kMatchColumns); ++f) {
        sql += std::string(" AND m.") + kMatchColumns[f] + " = ?" +
               std::to_string(kFirstFieldParam + static_cast<int>(f));
    }
    return sql;
}

// ?1 the kind, ?2..?15 the record columns in the order of kRecordColumns,
// ?16 the row.
constexpr int kFirstColumnParam = 2;
// UpdateSql, HeldSql and Delete write this number as a literal ?16, so it changes together with
// them and with the number of record columns.
constexpr int kRowIdParam = 16;

// Column names and parameters both follow kRecordColumns, which is also the order BindRecord binds
// in. A column added there needs a matching bind and read, or the later values land in the wrong
// columns.
std::string InsertSql() {
    std::string values;
    for (size_t c = 0; c < std::size(kRecordColumns); ++c) {
        values += ", ?" + std::to_string(kFirstColumnParam + static_cast<int>(c));
    }
    return "INSERT INTO dir_record (kind, " + ColumnList("") + ", name_pos, kind_pos) VALUES (?1" +
           values + ", 0, 0)";
}

// The kind is set along with the columns, so an update can move a record from one kind to the
// other. name_pos and kind_pos are not in the list and are left to the schema.
std::string UpdateSql() {
    std::string sql = "UPDATE dir_record SET kind = ?1";
    for (size_t c = 0; c < std::size(kRecordColumns); ++c) {
        sql += std::string(", ") + kRecordColumns[c] + " = ?" +
               std::to_string(kFirstColumnParam + static_cast<int>(c));
    }
    return sql + " WHERE row_id = ?16";
}

// The records of one kind (?1), in the order of the listing of the whole kind.
std::string VisitSql() {
    // With all five fields '' the rows are those of the listing of the whole kind, which holds a
    // record once, so none is visited twice. The row id follows the record columns, where
    // VisitRecords reads it.
    std::string sql = "SELECT " + ColumnList("r.") +
                      ", r.row_id FROM dir_match AS m CROSS JOIN dir_record AS r ON r.row_id = "
                      "m.row_id WHERE m.kind = ?1";
    for (const char* column : kMatchColumns) sql += std::string(" AND m.") + column + " = ''";
    return sql + " ORDER BY m.pos";
}

// Positions are dense from 0, so the highest one gives the total: 41 means 42 records. With no
// match MAX yields NULL, which StepInteger turns into -1 and the caller into a total of 0.
std::string CountSql() { return "SELECT MAX(m.pos) FROM dir_match AS m" + SameFields(); }

// Because positions are dense, pos >= start does the work of an offset without stepping over
// earlier rows: start 40 with limit 20 reads positions 40 to 59. CROSS JOIN stops SQLite from
// reordering the join, so dir_match stays the outer loop and its order is the order of the page.
std::string PageSql() {
    return "SELECT " + ColumnList("r.") +
           ", r.row_id FROM dir_match AS m CROSS JOIN dir_record AS r ON r.row_id = m.row_id" +
           SameFields() + " AND m.pos >= ?7 ORDER BY m.pos LIMIT ?8";
}

// A combination has bit f set for column f of kMatchColumns: name 1, key32 2, id24 4, extra16 8,
// text16b 16. These two constants must follow if the columns are reordered.
constexpr unsigned kExtra16Bit = 8;
constexpr unsigned kText16bBit = 16;

// The matches of a combination that dir_match holds no listing for, in the
// order they were added: from dir_record through the index of extra16 or
// text16b, else through the listing of the name.
std::string UnlistedMatches(unsigned combination) {
    // Without extra16 or text16b the rows come from the name listing. If the name is not asked for
    // either, ?2 is bound to '' and the same condition selects the listing of the whole kind.
    const bool byRecord = (combination & (kExtra16Bit | kText16bBit)) != 0;
    std::string sql = byRecord ? " FROM dir_record AS r WHERE r.kind = ?1"
                               : " FROM dir_match AS m CROSS JOIN dir_record AS r ON r.row_id = "
                                 "m.row_id WHERE m.kind = ?1 AND m.name = ?2 AND m.key32 = '' AND "
                                 "m.id24 = '' AND m.extra16 = '' AND m.text16b = ''";
    // The source above narrows by one value at most, so the fields asked for are tested again on
    // the record itself. Combination 12 adds r.id24 = ?4 COLLATE NOCASE and r.extra16 = ?5; the
    // collation gives id24 the same case rule that it has in dir_match.
    for (size_t f = 0; f < std::size(kMatchColumns); ++f) {
        if ((combination >> f & 1u) == 0) continue;
        sql += std::string(" AND r.") + kMatchColumns[f] + " = ?" +
               std::to_string(kFirstFieldParam + static_cast<int>(f));
        if (std::string(kMatchColumns[f]) == "id24") sql += " COLLATE NOCASE";
    }
    return sql + (byRecord ? " ORDER BY r.row_id" : " ORDER BY m.pos");
}

// One less than the number of matches, so that the result reads like the highest position in
// CountSql: three matches give 2, none gives -1, and the caller adds one in both cases.
std::string UnlistedCountSql(unsigned combination) {
    return "SELECT COUNT(*) - 1 FROM (SELECT r.row_id" + UnlistedMatches(combination) + ")";
}

// There are no positions to seek to here, so OFFSET steps over the skipped rows and a late page
// costs more than an early one. A limit of -1, as VisitMatching passes, means no limit in SQLite.
std::string UnlistedPageSql(unsigned combination) {
    return "SELECT " + ColumnList("r.") + ", r.row_id" + UnlistedMatches(combination) +
           " LIMIT ?8 OFFSET ?7";
}

// The listing that finds the records equal to one: the narrowest of the
// record's id, key and name that it holds. ?1 and ?2..?15 as in an insert;
// ?16 a row to leave out (NULL: none).
std::string HeldSql(unsigned combination) {
    std::string sql =
        "SELECT r.row_id FROM dir_match AS m CROSS JOIN dir_record AS r ON r.row_id = m.row_id "
        "WHERE m.kind = ?1";
    // Indexed like kMatchColumns but numbered like an insert: name is record column ?2, key32 ?6
    // and id24 ?7. For combination 6 this gives name = '', key32 = ?6, id24 = ?7. The last two
    // entries are never parameters, since HeldCombination sets neither of their bits.
    const char* params[] = {"?2", "?6", "?7", "''", "''"};
    for (size_t f = 0; f < std::size(kMatchColumns); ++f) {
        sql += std::string(" AND m.") + kMatchColumns[f] + " = " +
               ((combination >> f & 1u) != 0 ? params[f] : "''");
    }
    sql += " AND r.kind = ?1";
    // The listing only narrows the search; equality is decided over all the columns. Two records
    // with the same id and key but different addresses are therefore not equal, and both can be
    // stored.
    for (size_t c = 0; c < std::size(kRecordColumns); ++c) {
        sql += std::string(" AND r.") + kRecordColumns[c] + " = ?" +
               std::to_string(kFirstColumnParam + static_cast<int>(c));
        if (std::string(kRecordColumns[c]) == "id24") sql += " COLLATE NOCASE";
    }
    // IS NOT treats NULL as a value, so a NULL ?16 leaves out no row. With <> the comparison would
    // be NULL for every row and no equal record would ever be found.
    return sql + " AND r.row_id IS NOT ?16 LIMIT 1";
}

// Returns the bits of the listing to search: 6 for id and key, 4 for id, 2 for key, 1 for name,
// and 0, the whole kind, when all three are empty. HeldSql finds nothing in a combination that
// dir_match does not list, so a value added here must be a listed one.
unsigned HeldCombination(const DirRecord& r) {
    const bool id = r.Id24[0] != '\0';
    const bool key = r.Key32[0] != '\0';
    if (id) return key ? 6u : 4u;
    if (key) return 2u;
    return r.Name[0] != '\0' ? 1u : 0u;
}

// SQLITE_TRANSIENT makes SQLite copy the text during the call, so the record need not outlive the
// binding.
bool BindText(sqlite3_stmt* stmt, int param, const char* text, size_t width) {
    return sqlite3_bind_text(stmt, param, text, static_cast<int>(TextLength(text, width)),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}

// A data field of zero bytes is stored empty: one form for each value.
bool BindBlob(sqlite3_stmt* stmt, int param, const void* data, size_t width) {
    // The pointer is passed even for size 0, which binds an empty blob. A null pointer would bind
    // NULL, and the = tests in HeldSql never match NULL, so equal records would go unnoticed.
    const int size = AllZero(data, width) ? 0 : static_cast<int>(width);
    return sqlite3_bind_blob(stmt, param, data, size, SQLITE_TRANSIENT) == SQLITE_OK;
}

// Copies at most the width of the field and adds no terminator. Bytes beyond a shorter value are
// left as they were, so the caller clears the target first; an empty blob comes back as zeros that
// way.
void ReadBytes(sqlite3_stmt* stmt, int column, void* out, size_t width) {
    const void* data = sqlite3_column_blob(stmt, column);
    const int length = sqlite3_column_bytes(stmt, column);
    if (data != nullptr && length > 0) {
        std::memcpy(out, data, std::min(width, static_cast<size_t>(length)));
    }
}

// Binds the record's members to the parameters of kRecordColumns.
bool BindRecord(sqlite3_stmt* s, const DirRecord& r) {
    // The && chain runs from left to right, so p++ hands out ?2 to ?15 in the order written. That
    // order must be the order of kRecordColumns, and it ends at the first bind that fails.
    int p = kFirstColumnParam;
    return BindText(s, p++, r.Name, sizeof r.Name) &&
           BindText(s, p++, r.Text16A, sizeof r.Text16A) &&
           BindBlob(s, p++, r.Data128, sizeof r.Data128) &&
           BindText(s, p++, r.Text256, sizeof r.Text256) &&
           BindText(s, p++, r.Key32, sizeof r.Key32) && BindText(s, p++, r.Id24, sizeof r.Id24) &&
           BindText(s, p++, r.Address, sizeof r.Address) &&
           BindText(s, p++, r.Extra16, sizeof r.Extra16) &&
           sqlite3_bind_int(s, p++, r.Word1) == SQLITE_OK &&
           sqlite3_bind_int(s, p++, r.Word2) == SQLITE_OK &&
           sqlite3_bind_int(s, p++, r.Word3) == SQLITE_OK &&
           sqlite3_bind_int64(s, p++, r.Value32) == SQLITE_OK &&
           BindText(s, p++, r.Text16B, sizeof r.Text16B) &&
           BindBlob(s, p++, r.Tail16, sizeof r.Tail16);
}

}  // namespace

// Insert and Update ask this before they touch the database. FindPage does not: a kind without
// rows gives an empty page, not an error.
bool KnownKind(uint32_t kind, std::string& error) {
    if (kind == QK_PRIMARY || kind == QK_SECONDARY) return true;
    error = "unknown query kind";
    return false;
}

// Column numbers 0 to 13 are positions in kRecordColumns, so a SELECT read by this must begin with
// ColumnList. The clearing comes first because ReadBytes writes only the bytes that are stored.
void ReadRecord(sqlite3_stmt* stmt, DirRecord& record) {
    std::memset(&record, 0, sizeof record);
    ReadBytes(stmt, 0, record.Name, sizeof record.Name);
    ReadBytes(stmt, 1, record.Text16A, sizeof record.Text16A);
    ReadBytes(stmt, 2, record.Data128, sizeof record.Data128);
    ReadBytes(stmt, 3, record.Text256, sizeof record.Text256);
    ReadBytes(stmt, 4, record.Key32, sizeof record.Key32);
    ReadBytes(stmt, 5, record.Id24, sizeof record.Id24);
    ReadBytes(stmt, 6, record.Address, sizeof record.Address);
    ReadBytes(stmt, 7, record.Extra16, sizeof record.Extra16);
    record.Word1 = static_cast<uint16_t>(sqlite3_column_int(stmt, 8));
    record.Word2 = static_cast<uint16_t>(sqlite3_column_int(stmt, 9));
    record.Word3 = static_cast<uint16_t>(sqlite3_column_int(stmt, 10));
    record.Value32 = static_cast<int32_t>(sqlite3_column_int64(stmt, 11));
    ReadBytes(stmt, 12, record.Text16B, sizeof record.Text16B);
    ReadBytes(stmt, 13, record.Tail16, sizeof record.Tail16);
}

namespace {

// Every connection: write-ahead logging (readers never wait for the writer)
// and a page cache of 512 KiB instead of 2 MiB: the operating system caches
// the file for all connections at once, and a request reads a few pages.
constexpr const char* kConnectionSettings = "PRAGMA journal_mode = WAL; PRAGMA cache_size = -512;";

// Reads the single integer a statement yields; -1 when it yields NULL.
bool StepInteger(sqlite3_stmt* stmt, int64_t& value) {
    // The value is read before the reset, which ends the row. After a failed step the value is
    // left untouched, and sqlite3_errmsg still describes the failure for the caller.
    const int rc = sqlite3_step(stmt);
    bool ok = rc == SQLITE_ROW;
    if (ok) {
        value = sqlite3_column_type(stmt, 0) == SQLITE_NULL ? -1 : sqlite3_column_int64(stmt, 0);
    }
    sqlite3_reset(stmt);
    return ok;
}

// For statements that yield no rows, here the prepared BEGIN and COMMIT. The reset lets them run
// again for the next request.
bool StepDone(sqlite3_stmt* stmt) {
    const bool done = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
    return done;
}

}  // namespace

// SQLITE_OPEN_NOMUTEX leaves out SQLite's lock around the connection, so a store may be used by
// one thread at a time. sqlite3_interrupt is the call SQLite allows from another thread meanwhile.
std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& location, std::string& error) {
    sqlite3* db = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(location.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        // SQLite usually hands back a connection even when opening fails, and it has to be closed.
        // Its message is copied first; closing a null one does nothing.
        sqlite3_close(db);
        if (std::string cause = SqliteFileProblem(location); !cause.empty()) error += ": " + cause;
        return nullptr;
    }
    // From here the store owns the connection, so each return below closes it. The busy handler is
    // set before the settings and the schema run, since both may have to wait for another
    // connection's lock.
    std::unique_ptr<SqliteStore> store(new SqliteStore(db));
    sqlite3_busy_handler(db, &SqliteStore::WaitForLock, store.get());
    if (sqlite3_exec(db, kConnectionSettings, nullptr, nullptr, nullptr) != SQLITE_OK ||
        !EnsureSchema(db, error, store->m_duplicatesRemoved)) {
        if (error.empty()) error = sqlite3_errmsg(db);
        // A file the user may read but not write fails only here.
        if (std::string cause = SqliteFileProblem(location); !cause.empty()) error += ": " + cause;
        return nullptr;
    }
    if (!store->Prepare()) {
        error = sqlite3_errmsg(db);
        return nullptr;
    }
    return store;
}

// SQLite calls this when a lock is taken, with attempts counted from 0 for that lock. Returning 0
// gives up, and the statement fails with SQLITE_BUSY; returning 1 tries again.
int SqliteStore::WaitForLock(void* store, int attempts) {
    // 1 ms waits, then 10 ms ones, for about five seconds in all.
    constexpr int kShortWaits = 50;
    // 50 waits of 1 ms and 495 of 10 ms: 50 + 4950 = 5000 ms.
    constexpr int kMostWaits = kShortWaits + 495;
    if (static_cast<SqliteStore*>(store)->m_interrupted.load() || attempts >= kMostWaits) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(attempts < kShortWaits ? 1 : 10));
    return 1;
}

// Two cases need two means: sqlite3_interrupt stops a statement that is running, and the flag ends
// a wait for a lock at its next attempt. The flag stays set until Resume, and until then a
// statement that meets a lock fails without waiting.
void SqliteStore::Interrupt() {
    m_interrupted = true;
    sqlite3_interrupt(m_db);
}

void SqliteStore::Resume() { m_interrupted = false; }

SqliteStore::SqliteStore(sqlite3* db) : m_db(db) {}

SqliteStore::~SqliteStore() {
    // An import left open is rolled back with the connection's close.
    m_import.reset();
    // Statements are finalized before the close, because sqlite3_close refuses a connection that
    // still has any. Slots that were never prepared are null, which sqlite3_finalize accepts.
    for (sqlite3_stmt* stmt : m_unlistedCount) sqlite3_finalize(stmt);
    for (sqlite3_stmt* stmt : m_unlistedPage) sqlite3_finalize(stmt);
    for (sqlite3_stmt* stmt : m_held) sqlite3_finalize(stmt);
    sqlite3_finalize(m_row);
    sqlite3_finalize(m_insert);
    sqlite3_finalize(m_begin);
    sqlite3_finalize(m_end);
    sqlite3_finalize(m_count);
    sqlite3_finalize(m_page);
    sqlite3_close(m_db);
}

// Prepares what page requests of listed combinations need. The insert, the duplicate searches and
// the statements for other combinations are prepared on first use.
bool SqliteStore::Prepare() {
    return sqlite3_prepare_v2(m_db, "BEGIN", -1, &m_begin, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(m_db, "COMMIT", -1, &m_end, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(m_db, CountSql().c_str(), -1, &m_count, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(m_db, PageSql().c_str(), -1, &m_page, nullptr) == SQLITE_OK;
}

bool SqliteStore::PrepareInsert() {
    if (m_insert != nullptr) return true;
    return sqlite3_prepare_v2(m_db, InsertSql().c_str(), -1, &m_insert, nullptr) == SQLITE_OK;
}

// IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not in
// the middle of the batch. A transaction that began by reading could fail at its first write if
// another connection had committed since.
bool SqliteStore::BeginBatch(std::string& error) {
    if (sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error = sqlite3_errmsg(m_db);
    return false;
}

// A failed COMMIT can leave the transaction open, and the next BEGIN would then fail; hence the
// rollback. The message is taken before it, as the rollback replaces the connection's last error.
bool SqliteStore::CommitBatch(std::string& error) {
    if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error = sqlite3_errmsg(m_db);
    RollbackBatch();
    return false;
}

// The result is ignored: SQLite may already have rolled back by itself after an error, and then
// this finds no transaction to end.
void SqliteStore::RollbackBatch() { sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr); }

// A deferred transaction: its first read fixes the state (in the WAL) that
// every later read sees, and writers go on meanwhile.
bool SqliteStore::BeginSnapshot(std::string& error) {
    if (sqlite3_exec(m_db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error = sqlite3_errmsg(m_db);
    return false;
}

// Ending by rollback is enough for reads; anything written between BeginSnapshot and this call is
// undone.
void SqliteStore::EndSnapshot() { RollbackBatch(); }

// True means that the search ran, not that it found something: held is the row id of an equal
// record, or 0 for none. Update passes its own id as except to leave that row out; 0 binds NULL
// and leaves out none.
bool SqliteStore::FindHeld(uint32_t kind, const DirRecord& record, int64_t except, int64_t& held,
                           std::string& error) {
    held = 0;
    sqlite3_stmt*& stmt = m_held[HeldCombination(record)];
    if (stmt == nullptr && sqlite3_prepare_v2(m_db, HeldSql(HeldCombination(record)).c_str(), -1,
                                              &stmt, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(m_db);
        return false;
    }
    const bool bound = sqlite3_bind_int64(stmt, kKindParam, kind) == SQLITE_OK &&
                       BindRecord(stmt, record) &&
                       (except == 0 ? sqlite3_bind_null(stmt, kRowIdParam)
                                    : sqlite3_bind_int64(stmt, kRowIdParam, except)) == SQLITE_OK;
    const int rc = bound ? sqlite3_step(stmt) : SQLITE_ERROR;
    if (rc == SQLITE_ROW) held = sqlite3_column_int64(stmt, 0);
    const bool ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    if (!ok) error = sqlite3_errmsg(m_db);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return ok;
}

// Checks neither the kind nor for an equal record; Insert does both before it calls this. Clearing
// the bindings frees the copies of the record's values that SQLite would keep until the next
// insert.
bool SqliteStore::InsertRow(uint32_t kind, const DirRecord& record, std::string& error) {
    if (!PrepareInsert()) {
        error = sqlite3_errmsg(m_db);
        return false;
    }
    const bool ok = sqlite3_bind_int64(m_insert, kKindParam, kind) == SQLITE_OK &&
                    BindRecord(m_insert, record) && sqlite3_step(m_insert) == SQLITE_DONE;
    if (!ok) error = sqlite3_errmsg(m_db);
    sqlite3_reset(m_insert);
    sqlite3_clear_bindings(m_insert);
    return ok;
}

bool SqliteStore::Insert(uint32_t kind, const DirRecord& record, std::string& error) {
    if (!KnownKind(kind, error)) return false;
    int64_t held = 0;
    if (!FindHeld(kind, record, 0, held, error)) return false;
    if (held != 0) {
        error = kHeldAlready;
        return false;
    }
    return InsertRow(kind, record, error);
}

// The record's own row is left out of the search, so saving it unchanged, or with only the case of
// its id24 changed, is not refused as a duplicate of itself.
bool SqliteStore::Update(int64_t id, uint32_t kind, const DirRecord& record, std::string& error) {
    if (!KnownKind(kind, error)) return false;
    int64_t held = 0;
    if (!FindHeld(kind, record, id, held, error)) return false;
    if (held != 0) {
        error = kHeldAlready;
        return false;
    }
    return Change(UpdateSql().c_str(), id, &kind, &record, error);
}

bool SqliteStore::Delete(int64_t id, std::string& error) {
    return Change("DELETE FROM dir_record WHERE row_id = ?16", id, nullptr, nullptr, error);
}

// Runs a statement once for the row id. Null kind and record skip their binds, as for Delete,
// whose SQL has only ?16.
bool SqliteStore::Change(const char* sql, int64_t id, const uint32_t* kind, const DirRecord* record,
                         std::string& error) {
    sqlite3_stmt* stmt = nullptr;
    bool ok = sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
              sqlite3_bind_int64(stmt, kRowIdParam, id) == SQLITE_OK &&
              (kind == nullptr || sqlite3_bind_int64(stmt, kKindParam, *kind) == SQLITE_OK) &&
              (record == nullptr || BindRecord(stmt, *record)) && sqlite3_step(stmt) == SQLITE_DONE;
    if (!ok) {
        error = sqlite3_errmsg(m_db);
    } else if (sqlite3_changes(m_db) == 0) {
        error = "no record " + std::to_string(id);
        ok = false;
    }
    sqlite3_finalize(stmt);
    return ok;
}

// Visits the primary kind, then the secondary. Each kind is a read of its own, so a caller that
// needs both from one state calls this between BeginSnapshot and EndSnapshot. A visitor that
// returns false ends the whole visit, which still counts as success. It must copy what it keeps,
// because the same StoredRecord is filled again for the next row.
bool SqliteStore::VisitRecords(const std::function<bool(const StoredRecord&)>& visit,
                               std::string& error) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, VisitSql().c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(m_db);
        return false;
    }
    int rc = SQLITE_DONE;
    for (const uint32_t kind : {QK_PRIMARY, QK_SECONDARY}) {
        sqlite3_bind_int64(stmt, kKindParam, kind);
        StoredRecord stored;
        stored.kind = kind;
        bool more = true;
        while (more && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            ReadRecord(stmt, stored.record);
            stored.id = sqlite3_column_int64(stmt, static_cast<int>(std::size(kRecordColumns)));
            more = visit(stored);
        }
        sqlite3_reset(stmt);
        if (!more || (rc != SQLITE_DONE && rc != SQLITE_ROW)) break;
    }
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) error = sqlite3_errmsg(m_db);
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

bool SqliteStore::FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                           int32_t maxCount, DirectoryPage& page, std::string& error) {
    // The total and the page from one snapshot, even while records change.
    const bool ownTransaction = sqlite3_get_autocommit(m_db) != 0;
    if (ownTransaction && !StepDone(m_begin)) {
        error = sqlite3_errmsg(m_db);
        return false;
    }
    bool ok = FindPageInSnapshot(kind, query, flags, start, maxCount, page, error);
    if (ownTransaction && !StepDone(m_end)) {
        // A failure of the search itself is the one reported; the COMMIT's message is used only
        // when the search succeeded.
        if (ok) error = sqlite3_errmsg(m_db);
        RollbackBatch();
        ok = false;
    }
    return ok;
}

// Works in two ways. Without visit it counts, then fills page.records with one page. With visit it
// skips the count, leaves page.total at 0 and hands the rows over one by one. When it fails while
// reading rows, page.records may hold those read before the failure.
bool SqliteStore::FindPageInSnapshot(uint32_t kind, const DirRecord& query, int32_t flags,
                                     int32_t start, int32_t maxCount, DirectoryPage& page,
                                     std::string& error, const RecordVisit* visit) {
    page.total = 0;
    page.records.clear();
    m_lastFindSteps = 0;
    sqlite3_stmt* count = nullptr;
    sqlite3_stmt* rows = nullptr;
    if (!Statements(CombinationOf(query, flags), count, rows)) {
        error = sqlite3_errmsg(m_db);
        return false;
    }
    const auto* bytes = reinterpret_cast<const char*>(&query);
    // Both statements get the same values, and unflagged fields get '' so that nothing remains
    // from the previous request. An unlisted count may end at a lower parameter: for combination 8
    // it is ?5, and binding ?6 returns SQLITE_RANGE. A check of these results would have to allow
    // for that.
    for (sqlite3_stmt* stmt : {count, rows}) {
        sqlite3_bind_int64(stmt, kKindParam, kind);
        for (size_t f = 0; f < std::size(kMatchFields); ++f) {
            const MatchField& field = kMatchFields[f];
            const int param = kFirstFieldParam + static_cast<int>(f);
            if ((flags & field.flag) != 0) {
                BindText(stmt, param, bytes + field.offset, field.width);
            } else {
                sqlite3_bind_text(stmt, param, "", 0, SQLITE_STATIC);
            }
        }
    }
    int64_t last = -1;
    if (visit == nullptr) {
        const bool counted = StepInteger(count, last);
        m_lastFindSteps += sqlite3_stmt_status(count, SQLITE_STMTSTATUS_VM_STEP, 1);
        if (!counted) {
            error = sqlite3_errmsg(m_db);
            return false;
        }
        // -1 becomes 0, and a total beyond the 32-bit range is held at INT32_MAX. A start at or
        // past the total, or no room for rows, is a success with the total alone, and the page
        // statement does not run.
        page.total = static_cast<int32_t>(std::min<int64_t>(last + 1, INT32_MAX));
        if (maxCount <= 0 || start < 0 || start >= page.total) return true;
    }

    sqlite3_bind_int64(rows, kStartParam, start);
    sqlite3_bind_int64(rows, kLimitParam, maxCount);
    int rc;
    bool more = true;
    StoredRecord stored;
    stored.kind = kind;
    while (more && (rc = sqlite3_step(rows)) == SQLITE_ROW) {
        if (visit != nullptr) {
            ReadRecord(rows, stored.record);
            stored.id = sqlite3_column_int64(rows, static_cast<int>(std::size(kRecordColumns)));
            more = (*visit)(stored);
        } else {
            page.records.emplace_back();
            ReadRecord(rows, page.records.back());
        }
    }
    sqlite3_reset(rows);
    // The last argument sets SQLite's counter back to zero, so m_lastFindSteps covers this request
    // alone: the steps of the count plus those of the page.
    m_lastFindSteps += sqlite3_stmt_status(rows, SQLITE_STMTSTATUS_VM_STEP, 1);
    // When the visitor stopped the loop, rc is still SQLITE_ROW and more is false, which is no
    // error.
    if (more && rc != SQLITE_DONE) {
        error = sqlite3_errmsg(m_db);
        return false;
    }
    return true;
}

// Listed combinations share one pair of statements, as their SQL differs only in the bound values.
// Others differ in their conditions, so a pair is kept for each, indexed by the combination. The
// store keeps ownership; callers reset the statements but must not finalize them.
bool SqliteStore::Statements(unsigned combination, sqlite3_stmt*& count, sqlite3_stmt*& rows) {
    if (IsListed(combination)) {
        count = m_count;
        rows = m_page;
        return true;
    }
    sqlite3_stmt*& unlistedCount = m_unlistedCount[combination];
    sqlite3_stmt*& unlistedPage = m_unlistedPage[combination];
    if (unlistedCount == nullptr && sqlite3_prepare_v2(m_db, UnlistedCountSql(combination).c_str(),
                                                       -1, &unlistedCount, nullptr) != SQLITE_OK) {
        return false;
    }
    if (unlistedPage == nullptr && sqlite3_prepare_v2(m_db, UnlistedPageSql(combination).c_str(),
                                                      -1, &unlistedPage, nullptr) != SQLITE_OK) {
        return false;
    }
    count = unlistedCount;
    rows = unlistedPage;
    return true;
}

// Start 0 and limit -1 ask for all matches. Only one statement runs, so the visitor sees a single
// state even without a surrounding transaction.
bool SqliteStore::VisitMatching(uint32_t kind, const DirRecord& query, int32_t flags,
                                const std::function<bool(const StoredRecord&)>& visit,
                                std::string& error) {
    DirectoryPage unused;
    return FindPageInSnapshot(kind, query, flags, 0, -1, unused, error, &visit);
}

// Returns 0 when the count cannot be read as well as for an empty directory, unlike
// RecordCountOfKind, which returns -1 on failure.
int64_t SqliteStore::RecordCount() {
    sqlite3_stmt* stmt = nullptr;
    int64_t count = 0;
    if (sqlite3_prepare_v2(m_db, "SELECT COUNT(*) FROM dir_record", -1, &stmt, nullptr) ==
        SQLITE_OK) {
        StepInteger(stmt, count);
    }
    sqlite3_finalize(stmt);
    return count;
}

int64_t SqliteStore::RecordCountOfKind(uint32_t kind) {
    sqlite3_stmt* stmt = nullptr;
    int64_t count = -1;
    if (sqlite3_prepare_v2(m_db, "SELECT COUNT(*) FROM dir_record WHERE kind = ?", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_bind_int64(stmt, 1, kind) == SQLITE_OK && !StepInteger(stmt, count)) {
        count = -1;
    }
    sqlite3_finalize(stmt);
    return count;
}

// Goes through the 32 combinations of five fields. Listed ones share their SQL, so the first found
// stands for all; for the others both statements of each combination are explained. Parameters can
// stay unbound because EXPLAIN QUERY PLAN does not run the query. A statement that fails to
// prepare adds no lines.
std::vector<std::string> SqliteStore::ExplainPlan(bool listed) {
    std::vector<std::string> statements;
    for (unsigned c = 0; c < 32; ++c) {
        if (listed && IsListed(c)) {
            statements = {CountSql(), PageSql()};
            break;
        }
        if (!listed && !IsListed(c)) {
            statements.push_back(UnlistedCountSql(c));
            statements.push_back(UnlistedPageSql(c));
        }
    }
    std::vector<std::string> lines;
    for (const std::string& sql : statements) {
        sqlite3_stmt* stmt = nullptr;
        const std::string explain = "EXPLAIN QUERY PLAN " + sql;
        if (sqlite3_prepare_v2(m_db, explain.c_str(), -1, &stmt, nullptr) != SQLITE_OK) continue;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step.
            const unsigned char* detail = sqlite3_column_text(stmt, 3);
            lines.emplace_back(detail != nullptr ? reinterpret_cast<const char*>(detail) : "");
        }
        sqlite3_finalize(stmt);
    }
    return lines;
}

}  // namespace tov::server
