/*
 * Keeps directory records in one SQLite table and answers paged queries on exact field values.
 * Open readies the database and the insert statements; Insert numbers a record within its kind and
 * within its kind and name, and FindPage uses those positions to total and page the plain listings
 * without counting rows. Count and page statements are prepared on first use and cached per
 * combination of query flags. They all run on one handle opened without SQLite's own mutex, so a
 * store must not be used by two threads at once.
 */
#include "server/directory_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

namespace tov::server {
namespace {

// Run on each Open, hence IF NOT EXISTS throughout. name_pos counts from 0 within a kind and name,
// kind_pos from 0 within a kind; the unique indexes reject a position given twice and also serve
// the ordered listings.
constexpr const char* kSchema = R"sql(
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
CREATE INDEX IF NOT EXISTS dir_record_by_id ON dir_record (kind, id24, key32);
CREATE INDEX IF NOT EXISTS dir_record_by_key ON dir_record (kind, key32);
)sql";

// The order is a contract: ReadRecord reads these as columns 0 to 13, and Insert binds them as ?2
// to ?15, after the kind. A column added or moved here must be changed in both.
constexpr const char* kColumns =
    "name, text16a, data128, text256, key32, id24, address, extra16, word1, word2, word3, "
    "value32, text16b, tail16";

// Statement parameters: ?1 kind, ?2..?6 the query fields, ?7 start, ?8 limit.
constexpr int kKindParam = 1;
// Fixed numbers above the query fields, so start and limit keep their place whichever fields a
// statement leaves out.
constexpr int kStartParam = 7;
constexpr int kLimitParam = 8;

// Ties a query flag to its SQL condition, its parameter number and the bytes of DirRecord that
// hold the value, so that one loop can bind whatever fields are flagged.
struct MatchField {
    int32_t flag;
    int param;
    const char* condition;
    size_t offset;
    size_t width;
};

// An entry's index is its bit in FlagSlot, and its `param` must equal the number written in its
// condition.
constexpr MatchField kMatchFields[] = {
    {QF_NAME, 2, " AND name = ?2", offsetof(DirRecord, Name), sizeof(DirRecord::Name)},
    {QF_KEY32, 3, " AND key32 = ?3", offsetof(DirRecord, Key32), sizeof(DirRecord::Key32)},
    {QF_ID24, 4, " AND id24 = ?4", offsetof(DirRecord, Id24), sizeof(DirRecord::Id24)},
    {QF_EXTRA16, 5, " AND extra16 = ?5", offsetof(DirRecord, Extra16), sizeof(DirRecord::Extra16)},
    {QF_TEXT16B, 6, " AND text16b = ?6", offsetof(DirRecord, Text16B), sizeof(DirRecord::Text16B)},
};

// The five matchable flags as a dense index 0..31.
int FlagSlot(int32_t flags) {
    // Bit i stands for entry i of kMatchFields, whatever the flag's own value: QF_NAME with
    // QF_ID24 gives 1 | 4 = 5.
    int slot = 0;
    for (size_t i = 0; i < std::size(kMatchFields); ++i) {
        if ((flags & kMatchFields[i].flag) != 0) slot |= 1 << i;
    }
    return slot;
}

// Joins constant text only; the values looked for arrive as bound parameters. QF_KEY32 with
// QF_TEXT16B gives " AND key32 = ?3 AND text16b = ?6".
std::string Conditions(int32_t flags) {
    std::string sql;
    for (const MatchField& field : kMatchFields) {
        if ((flags & field.flag) != 0) sql += field.condition;
    }
    return sql;
}

// SQL for the total and for one page. A name alone and no field at all are
// the group listings: both walk a dense position index, so the total is one
// seek for the highest position and a page is one seek plus its rows.
std::string CountSql(int32_t flags) {
    // Each form yields the total less one. Three records of a name hold positions 0, 1 and 2, so
    // MAX gives 2; with no rows MAX is NULL, which StepInteger turns into -1, the same as COUNT(*)
    // - 1.
    if (flags == QF_NAME)
        return "SELECT MAX(name_pos) FROM dir_record WHERE kind = ?1 AND name = ?2";
    if (flags == 0) return "SELECT MAX(kind_pos) FROM dir_record WHERE kind = ?1";
    return "SELECT COUNT(*) - 1 FROM dir_record WHERE kind = ?1" + Conditions(flags);
}

std::string PageSql(int32_t flags) {
    std::string sql = std::string("SELECT ") + kColumns + " FROM dir_record WHERE kind = ?1";
    // Positions have no gaps, so a start index is also a position: start 100 with limit 20 seeks
    // to 100 and reads up to 119.
    if (flags == QF_NAME)
        return sql + " AND name = ?2 AND name_pos >= ?7 ORDER BY name_pos LIMIT ?8";
    if (flags == 0) return sql + " AND kind_pos >= ?7 ORDER BY kind_pos LIMIT ?8";
    // Other combinations have no position column, so OFFSET steps over the earlier matches. Insert
    // leaves row_id to SQLite, which normally takes the highest plus one, so this is the order of
    // adding.
    return sql + Conditions(flags) + " ORDER BY row_id LIMIT ?8 OFFSET ?7";
}

// A field may fill its whole width with no terminator, so the search stops at `width` where strlen
// would run into the next field.
size_t TextLength(const char* text, size_t width) {
    const void* nul = std::memchr(text, 0, width);
    return nul == nullptr ? width : static_cast<size_t>(static_cast<const char*>(nul) - text);
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the record need not outlive the call. An empty
// field binds as '' and not as NULL, which the NOT NULL columns would refuse.
bool BindText(sqlite3_stmt* stmt, int param, const char* text, size_t width) {
    return sqlite3_bind_text(stmt, param, text, static_cast<int>(TextLength(text, width)),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}

// Binds the full width, zero bytes included, as a blob has no terminator to stop at.
bool BindBlob(sqlite3_stmt* stmt, int param, const void* data, size_t width) {
    return sqlite3_bind_blob(stmt, param, data, static_cast<int>(width), SQLITE_TRANSIENT) ==
           SQLITE_OK;
}

// Copies no more than fits and leaves the rest of `out` alone, so the caller must have zeroed it.
// A value of full width ends up without a terminator.
void ReadBytes(sqlite3_stmt* stmt, int column, void* out, size_t width) {
    const void* data = sqlite3_column_blob(stmt, column);
    const int length = sqlite3_column_bytes(stmt, column);
    if (data != nullptr && length > 0) {
        std::memcpy(out, data, std::min(width, static_cast<size_t>(length)));
    }
}

void ReadRecord(sqlite3_stmt* stmt, DirRecord& record) {
    // Zeroed first because ReadBytes writes only the bytes stored; the rest of each field would
    // otherwise hold leftovers.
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

// Reads the single integer a statement yields; -1 when it yields NULL.
bool StepInteger(sqlite3_stmt* stmt, int64_t& value) {
    const int rc = sqlite3_step(stmt);
    bool ok = rc == SQLITE_ROW;
    if (ok) {
        value = sqlite3_column_type(stmt, 0) == SQLITE_NULL ? -1 : sqlite3_column_int64(stmt, 0);
    }
    // Reset only after the value is read, since it ends the row. It also readies the cached
    // statement for its next run.
    sqlite3_reset(stmt);
    return ok;
}

}  // namespace

std::unique_ptr<DirectoryStore> DirectoryStore::Open(const std::string& location,
                                                     std::string& error) {
    sqlite3* db = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(location.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // A failed open can still return a handle: it carries the message and must be closed. It
        // is null only when SQLite could not allocate it.
        error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    // Waits up to five seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    // From here the store owns the handle, so the early returns below close it through the
    // destructor, after the message has been copied into `error`.
    std::unique_ptr<DirectoryStore> store(new DirectoryStore(db));
    char* message = nullptr;
    // Write-ahead logging lets other connections keep reading while one writes.
    if (sqlite3_exec(db, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
        error = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return nullptr;
    }
    // Must follow the schema, as SQLite cannot prepare a statement on a table that does not exist.
    if (!store->Prepare()) {
        error = sqlite3_errmsg(db);
        return nullptr;
    }
    return store;
}

// Statements go before the handle, because sqlite3_close refuses to close while any remain.
// Finalizing null does nothing, so unused cache slots and a half-finished Prepare need no special
// case.
DirectoryStore::~DirectoryStore() {
    sqlite3_finalize(m_insert);
    sqlite3_finalize(m_nextNamePos);
    sqlite3_finalize(m_nextKindPos);
    for (sqlite3_stmt* stmt : m_count) sqlite3_finalize(stmt);
    for (sqlite3_stmt* stmt : m_page) sqlite3_finalize(stmt);
    sqlite3_close(m_db);
}

bool DirectoryStore::Prepare() {
    const std::string insert = std::string("INSERT INTO dir_record (kind, ") + kColumns +
                               ", name_pos, kind_pos) VALUES "
                               "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                               "?15, ?16, ?17)";
    return sqlite3_prepare_v2(m_db, insert.c_str(), -1, &m_insert, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(m_db,
                              "SELECT MAX(name_pos) FROM dir_record WHERE kind = ?1 AND name = ?2",
                              -1, &m_nextNamePos, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(m_db, "SELECT MAX(kind_pos) FROM dir_record WHERE kind = ?1", -1,
                              &m_nextKindPos, nullptr) == SQLITE_OK;
}

bool DirectoryStore::BeginBatch(std::string& error) {
    // IMMEDIATE takes the write lock at once, so no other connection can add a record between
    // Insert reading the highest positions and using them within the batch.
    if (sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error = sqlite3_errmsg(m_db);
    return false;
}

bool DirectoryStore::CommitBatch(std::string& error) {
    if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    // Taken before the rollback, which would replace the message. The rollback is needed since a
    // failed COMMIT can leave the transaction open, and the next BeginBatch would then fail.
    error = sqlite3_errmsg(m_db);
    RollbackBatch();
    return false;
}

void DirectoryStore::RollbackBatch() { sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr); }

// Reads the highest positions so far and stores the record one past each. In a kind of 10 records,
// 3 of them with this name, the new one gets name_pos 3 and kind_pos 10; the first of a name gets
// -1 + 1 = 0.
bool DirectoryStore::Insert(uint32_t kind, const DirRecord& record, std::string& error) {
    if (kind != QK_PRIMARY && kind != QK_SECONDARY) {
        error = "unknown query kind";
        return false;
    }
    int64_t lastNamePos = -1;
    int64_t lastKindPos = -1;
    sqlite3_bind_int64(m_nextNamePos, 1, kind);
    BindText(m_nextNamePos, 2, record.Name, sizeof record.Name);
    sqlite3_bind_int64(m_nextKindPos, 1, kind);
    if (!StepInteger(m_nextNamePos, lastNamePos) || !StepInteger(m_nextKindPos, lastKindPos)) {
        error = sqlite3_errmsg(m_db);
        return false;
    }

    sqlite3_stmt* s = m_insert;
    const bool bound = sqlite3_bind_int64(s, 1, kind) == SQLITE_OK &&
                       BindText(s, 2, record.Name, sizeof record.Name) &&
                       BindText(s, 3, record.Text16A, sizeof record.Text16A) &&
                       BindBlob(s, 4, record.Data128, sizeof record.Data128) &&
                       BindText(s, 5, record.Text256, sizeof record.Text256) &&
                       BindText(s, 6, record.Key32, sizeof record.Key32) &&
                       BindText(s, 7, record.Id24, sizeof record.Id24) &&
                       BindText(s, 8, record.Address, sizeof record.Address) &&
                       BindText(s, 9, record.Extra16, sizeof record.Extra16) &&
                       sqlite3_bind_int(s, 10, record.Word1) == SQLITE_OK &&
                       sqlite3_bind_int(s, 11, record.Word2) == SQLITE_OK &&
                       sqlite3_bind_int(s, 12, record.Word3) == SQLITE_OK &&
                       sqlite3_bind_int64(s, 13, record.Value32) == SQLITE_OK &&
                       BindText(s, 14, record.Text16B, sizeof record.Text16B) &&
                       BindBlob(s, 15, record.Tail16, sizeof record.Tail16) &&
                       sqlite3_bind_int64(s, 16, lastNamePos + 1) == SQLITE_OK &&
                       sqlite3_bind_int64(s, 17, lastKindPos + 1) == SQLITE_OK;
    // Steps only if every bind succeeded, so a half-bound record is not written. The message is
    // fetched before the reset below.
    const bool ok = bound && sqlite3_step(s) == SQLITE_DONE;
    if (!ok) error = sqlite3_errmsg(m_db);
    sqlite3_reset(s);
    // Drops the copies SQLite made of this record; the next Insert binds all seventeen parameters
    // afresh.
    sqlite3_clear_bindings(s);
    return ok;
}

// `stmt` refers to the cache slot itself, so a successful prepare fills the cache, and a failed
// one leaves null there to be tried again next time. The flags must already be masked: CountSql
// compares them whole, and a stray bit would put the wrong SQL into the slot.
sqlite3_stmt* DirectoryStore::CountStatement(int32_t flags, std::string& error) {
    sqlite3_stmt*& stmt = m_count[FlagSlot(flags)];
    if (stmt == nullptr &&
        sqlite3_prepare_v2(m_db, CountSql(flags).c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(m_db);
    }
    return stmt;
}

// Works as CountStatement does, with the same need for masked flags.
sqlite3_stmt* DirectoryStore::PageStatement(int32_t flags, std::string& error) {
    sqlite3_stmt*& stmt = m_page[FlagSlot(flags)];
    if (stmt == nullptr &&
        sqlite3_prepare_v2(m_db, PageSql(flags).c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(m_db);
    }
    return stmt;
}

bool DirectoryStore::FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                              int32_t maxCount, DirectoryPage& page, std::string& error) {
    // Unknown bits are dropped first, so that they neither change the SQL chosen nor cause a
    // refusal.
    flags &= kMatchableFlags;
    page.total = 0;
    page.records.clear();
    sqlite3_stmt* count = CountStatement(flags, error);
    sqlite3_stmt* rows = PageStatement(flags, error);
    if (count == nullptr || rows == nullptr) return false;

    const auto* bytes = reinterpret_cast<const char*>(&query);
    // Both statements number their parameters alike, so one loop binds both. Bindings survive a
    // reset, but a statement's flags are fixed by its slot, so each field it uses is bound again
    // here.
    for (sqlite3_stmt* stmt : {count, rows}) {
        sqlite3_bind_int64(stmt, kKindParam, kind);
        for (const MatchField& field : kMatchFields) {
            if ((flags & field.flag) != 0) {
                BindText(stmt, field.param, bytes + field.offset, field.width);
            }
        }
    }
    int64_t last = -1;
    if (!StepInteger(count, last)) {
        error = sqlite3_errmsg(m_db);
        return false;
    }
    // Turns the last index back into a total and caps it at what 32 bits can hold.
    page.total = static_cast<int32_t>(std::min<int64_t>(last + 1, INT32_MAX));
    // Asking for no rows, or for a start past the end, still succeeds with the total set: with 5
    // matches, start 5 gives an empty page.
    if (maxCount <= 0 || start < 0 || start >= page.total) return true;

    sqlite3_bind_int64(rows, kStartParam, start);
    sqlite3_bind_int64(rows, kLimitParam, maxCount);
    int rc;
    while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
        page.records.emplace_back();
        ReadRecord(rows, page.records.back());
    }
    // Reset after success and failure alike, so the cached statement can run again; `rc` keeps how
    // the loop ended. After a failure, `page` may hold the rows read before it.
    sqlite3_reset(rows);
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(m_db);
        return false;
    }
    return true;
}

// Returns 0 when the query cannot be prepared or run, as StepInteger writes the value only when it
// gets a row.
int64_t DirectoryStore::RecordCount() {
    sqlite3_stmt* stmt = nullptr;
    int64_t count = 0;
    if (sqlite3_prepare_v2(m_db, "SELECT COUNT(*) FROM dir_record", -1, &stmt, nullptr) ==
        SQLITE_OK) {
        StepInteger(stmt, count);
    }
    sqlite3_finalize(stmt);
    return count;
}

std::vector<std::string> DirectoryStore::ExplainPlan(int32_t flags) {
    flags &= kMatchableFlags;
    std::vector<std::string> lines;
    // The SQL comes from the same builders FindPage uses, so the plans are those of its
    // statements. Nothing is bound, as explaining a plan does not run the query.
    for (const std::string& sql : {CountSql(flags), PageSql(flags)}) {
        sqlite3_stmt* stmt = nullptr;
        const std::string explain = "EXPLAIN QUERY PLAN " + sql;
        if (sqlite3_prepare_v2(m_db, explain.c_str(), -1, &stmt, nullptr) != SQLITE_OK) continue;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // Column 3 of EXPLAIN QUERY PLAN holds the readable description of the step.
            const unsigned char* detail = sqlite3_column_text(stmt, 3);
            lines.emplace_back(detail != nullptr ? reinterpret_cast<const char*>(detail) : "");
        }
        sqlite3_finalize(stmt);
    }
    return lines;
}

}  // namespace tov::server
