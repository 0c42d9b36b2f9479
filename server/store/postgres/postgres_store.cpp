#include "server/store/postgres/postgres_store.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <tuple>

#include "server/store/postgres/postgres_schema.h"
#include "server/store/record_columns.h"
#include "server/store/record_equality.h"

namespace tov::server {
namespace {

// The total of the matches in every row, and the page's records after it;
// one row of NULL records when the page is empty. Parameters: $1 kind, $2
// to $6 the query fields ('' when not matched), $7 the start, $8 the size.
constexpr unsigned kExtra16Bit = 8;
constexpr unsigned kText16bBit = 16;

// The page's rows after the total: the record columns, then the row.
std::string PageColumns(const char* prefix) {
    return ColumnList(prefix) + ", " + prefix + "row_id";
}

std::string FindSql() {
    const std::string same =
        "m.kind = $1 AND m.name = $2 AND m.key32 = $3 AND m.id24 = dir_fold($4) AND "
        "m.extra16 = $5 AND m.text16b = $6";
    return "SELECT t.total, " + PageColumns("p.") +
           " FROM (SELECT COALESCE(max(m.pos) + 1, 0) AS total FROM dir_match AS m WHERE " + same +
           ") AS t LEFT JOIN LATERAL (SELECT " + PageColumns("r.") +
           " FROM dir_match AS m JOIN dir_record AS r ON r.row_id = m.row_id WHERE " + same +
           " AND m.pos >= $7 ORDER BY m.pos LIMIT $8) AS p ON true";
}

const char* const kMatchColumnNames[] = {"name", "key32", "id24", "extra16", "text16b"};

// The same for a combination without a listing, in the order the records
// were added: from dir_record through the index of extra16 or text16b, else
// through the listing of the name. $1 the kind, then the combination's
// fields in the order of kMatchFields, then the start and the size.
std::string UnlistedFindSql(unsigned combination) {
    const bool byRecord = (combination & (kExtra16Bit | kText16bBit)) != 0;
    std::string matches = byRecord ? " FROM dir_record AS r WHERE r.kind = $1"
                                   : " FROM dir_match AS m JOIN dir_record AS r ON r.row_id = "
                                     "m.row_id WHERE m.kind = $1 AND m.name = $2 AND m.key32 = '' "
                                     "AND m.id24 = '' AND m.extra16 = '' AND m.text16b = ''";
    int param = 2;
    for (size_t f = 0; f < std::size(kMatchColumnNames); ++f) {
        if ((combination >> f & 1u) == 0) continue;
        const std::string value = "$" + std::to_string(param++);
        const std::string column = std::string("r.") + kMatchColumnNames[f];
        // id24 without regard to ASCII case.
        matches += f == 2 ? " AND dir_fold(" + column + ") = dir_fold(" : " AND " + column + " = ";
        matches += value;
        if (f == 2) matches += ")";
    }
    // row_id + 0: the matches come through the index of their field and are
    // sorted, never by a walk of dir_record in the order of row_id.
    const std::string order = byRecord ? " ORDER BY r.row_id + 0" : " ORDER BY m.pos";
    return "SELECT t.total, " + PageColumns("p.") + " FROM (SELECT count(*) AS total" + matches +
           ") AS t LEFT JOIN LATERAL (SELECT " + PageColumns("r.") + matches + order + " OFFSET $" +
           std::to_string(param) + " LIMIT $" + std::to_string(param + 1) + ") AS p ON true";
}

constexpr const char* kFindStatement = "find";

// Records a batch gathers before it sends them: a COPY of this many takes
// a few megabytes of memory at most.
constexpr size_t kCopyChunk = 10'000;

// Every record of kind $1 in the order of the listing of the whole kind,
// with its row after its fields.
std::string VisitSql() {
    return "SELECT 0, " + ColumnList("r.") +
           ", r.row_id FROM dir_match AS m JOIN dir_record AS r ON r.row_id = m.row_id WHERE "
           "m.kind = $1 AND m.name = '' AND m.key32 = '' AND m.id24 = '' AND m.extra16 = '' AND "
           "m.text16b = '' ORDER BY m.pos";
}

std::string UpdateSql() {
    std::string sql = "UPDATE dir_record SET kind = $2";
    int param = 3;
    for (const char* column : kRecordColumns) {
        sql += std::string(", ") + column + " = $" + std::to_string(param++);
    }
    return sql + " WHERE row_id = $1";
}

void ReadBytes(const pqxx::field& field, void* out, size_t width) {
    const pqxx::binarystring bytes(field);
    std::memcpy(out, bytes.data(), std::min(width, bytes.size()));
}

// Reads the record columns from column 1 of `row` on.
void ReadRecord(const pqxx::row& row, DirRecord& record) {
    std::memset(&record, 0, sizeof record);
    ReadBytes(row[1], record.Name, sizeof record.Name);
    ReadBytes(row[2], record.Text16A, sizeof record.Text16A);
    ReadBytes(row[3], record.Data128, sizeof record.Data128);
    ReadBytes(row[4], record.Text256, sizeof record.Text256);
    ReadBytes(row[5], record.Key32, sizeof record.Key32);
    ReadBytes(row[6], record.Id24, sizeof record.Id24);
    ReadBytes(row[7], record.Address, sizeof record.Address);
    ReadBytes(row[8], record.Extra16, sizeof record.Extra16);
    record.Word1 = static_cast<uint16_t>(row[9].as<int>());
    record.Word2 = static_cast<uint16_t>(row[10].as<int>());
    record.Word3 = static_cast<uint16_t>(row[11].as<int>());
    record.Value32 = row[12].as<int32_t>();
    ReadBytes(row[13], record.Text16B, sizeof record.Text16B);
    ReadBytes(row[14], record.Tail16, sizeof record.Tail16);
}

pqxx::binarystring Text(const char* text, size_t width) {
    return pqxx::binarystring(text, TextLength(text, width));
}

template <size_t N>
pqxx::binarystring Text(const char (&text)[N]) {
    return Text(text, N);
}

// A data field of zero bytes is stored empty: one form for each value.
template <size_t N>
pqxx::binarystring Bytes(const uint8_t (&bytes)[N]) {
    return pqxx::binarystring(bytes, AllZero(bytes, N) ? 0 : N);
}

// A field for COPY's text format: bytea in its hex form.
std::string CopyBytes(const void* data, size_t length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "\\x";
    text.reserve(2 + 2 * length);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0xFu];
    }
    return text;
}

template <size_t N>
std::string CopyText(const char (&text)[N]) {
    return CopyBytes(text, TextLength(text, N));
}

template <size_t N>
std::string CopyBytes(const uint8_t (&bytes)[N]) {
    return CopyBytes(bytes, AllZero(bytes, N) ? 0 : N);
}

bool KnownKind(uint32_t kind, std::string& error) {
    if (kind == QK_PRIMARY || kind == QK_SECONDARY) return true;
    error = "unknown query kind";
    return false;
}

// libpq's messages end in a line break, which a log line does without.
std::string Trimmed(std::string message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
        message.pop_back();
    }
    return message;
}

// A connection attempt to a database that does not answer gives up after
// this many seconds, unless the location says otherwise.
constexpr const char* kConnectTimeout = "5";

std::string WithDefaults(const std::string& location) {
    std::string uri = location;
    const auto add = [&uri](const char* key, const char* value) {
        if (uri.find(std::string(key) + "=") != std::string::npos) return;
        uri += uri.find('?') == std::string::npos ? '?' : '&';
        uri += std::string(key) + "=" + value;
    };
    add("connect_timeout", kConnectTimeout);
    add("fallback_application_name", "tovdird");
    // A database cut off (packets dropped, host gone) is noticed by the
    // kernel within seconds, on an idle pooled connection by keepalives and
    // on a busy one by unacknowledged data, instead of after many minutes.
    add("keepalives", "1");
    add("keepalives_idle", "10");
    add("keepalives_interval", "5");
    add("keepalives_count", "3");
    add("tcp_user_timeout", "15000");
    return uri;
}

}  // namespace

std::string WithStatementTimeout(const std::string& location, std::chrono::milliseconds limit) {
    if (!IsPostgresLocation(location) || location.find("options=") != std::string::npos) {
        return location;
    }
    return location + (location.find('?') == std::string::npos ? '?' : '&') +
           "options=-c%20statement_timeout%3D" + std::to_string(limit.count());
}

bool IsPostgresLocation(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::string HidePassword(const std::string& location) {
    if (!IsPostgresLocation(location)) return location;
    std::string shown = location;
    // postgresql://user:password@host...: the password ends at the last @
    // of the authority, the authority at the first / or ? after the scheme.
    const size_t authority = shown.find("://") + 3;
    const size_t end = shown.find_first_of("/?", authority);
    const size_t at = shown.rfind('@', end == std::string::npos ? shown.size() : end);
    const size_t colon = shown.find(':', authority);
    if (at != std::string::npos && at >= authority && colon != std::string::npos && colon < at) {
        shown = shown.substr(0, colon + 1) + "***" + shown.substr(at);
    }
    // ...?password=... among the parameters.
    const size_t query = shown.find('?');
    for (size_t key = query; key != std::string::npos; key = shown.find('&', key + 1)) {
        if (shown.compare(key + 1, 9, "password=") != 0) continue;
        const size_t value = key + 10;
        const size_t next = shown.find('&', value);
        shown.replace(value, (next == std::string::npos ? shown.size() : next) - value, "***");
    }
    return shown;
}

std::unique_ptr<PostgresStore> PostgresStore::Open(const std::string& location,
                                                   std::string& error) {
    try {
        auto connection = std::make_unique<pqxx::connection>(WithDefaults(location));
        int64_t duplicatesRemoved = 0;
        if (!EnsurePostgresSchema(*connection, error, duplicatesRemoved)) return nullptr;
        connection->prepare(kFindStatement, FindSql());
        std::unique_ptr<PostgresStore> store(new PostgresStore(std::move(connection)));
        store->m_duplicatesRemoved = duplicatesRemoved;
        return store;
    } catch (const std::exception& e) {
        error = Trimmed(e.what());
        return nullptr;
    }
}

PostgresStore::~PostgresStore() = default;

void PostgresStore::Interrupt() {
    m_lost = true;
    if (m_socket >= 0) (void)shutdown(m_socket, SHUT_RDWR);
}

template <typename Work>
bool PostgresStore::Run(std::string& error, Work&& work, bool writes) {
    try {
        if (m_batch != nullptr) {
            Flush(*m_batch);
            work(*m_batch);
        } else if (writes) {
            pqxx::work tx(*m_connection);
            Flush(tx);
            work(tx);
            tx.commit();
        } else {
            pqxx::nontransaction tx(*m_connection);
            work(tx);
        }
        return true;
    } catch (const pqxx::unique_violation&) {
        // dir_record_once: the record is held already.
        error = kHeldAlready;
    } catch (const std::exception& e) {
        error = Trimmed(e.what());
    }
    m_pending.clear();
    if (!m_connection->is_open()) m_lost = true;
    return false;
}

bool PostgresStore::BeginBatch(std::string& error) {
    if (m_batch != nullptr) {
        error = "a batch is open already";
        return false;
    }
    m_pending.clear();
    try {
        m_batch = std::make_unique<pqxx::work>(*m_connection);
        return true;
    } catch (const std::exception& e) {
        error = Trimmed(e.what());
    }
    if (!m_connection->is_open()) m_lost = true;
    return false;
}

bool PostgresStore::CommitBatch(std::string& error) {
    if (m_batch == nullptr) {
        error = "no batch to commit";
        return false;
    }
    const bool ok = Run(error, [this](pqxx::transaction_base&) { m_batch->commit(); });
    if (!ok) RollbackBatch();
    m_batch.reset();
    return ok;
}

void PostgresStore::RollbackBatch() {
    m_pending.clear();
    std::unique_ptr<pqxx::work> batch = std::move(m_batch);
    if (batch == nullptr) return;
    try {
        batch->abort();
    } catch (const std::exception&) {
        if (!m_connection->is_open()) m_lost = true;
    }
}

// A read-only batch at repeatable read: every statement sees the snapshot
// its first one took.
bool PostgresStore::BeginSnapshot(std::string& error) {
    if (!BeginBatch(error)) return false;
    if (Run(error, [](pqxx::transaction_base& tx) {
            tx.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
        })) {
        return true;
    }
    RollbackBatch();
    return false;
}

void PostgresStore::EndSnapshot() { RollbackBatch(); }

void PostgresStore::Flush(pqxx::transaction_base& tx) {
    if (m_pending.empty()) return;
    static const std::vector<std::string> columns = [] {
        std::vector<std::string> names{"kind"};
        names.insert(names.end(), std::begin(kRecordColumns), std::end(kRecordColumns));
        return names;
    }();
    std::vector<KindedRecord> pending;
    pending.swap(m_pending);
    pqxx::stream_to copy(tx, "dir_record", columns);
    for (const KindedRecord& r : pending) {
        const DirRecord& d = r.record;
        copy << std::make_tuple(
            static_cast<int>(r.kind), CopyText(d.Name), CopyText(d.Text16A), CopyBytes(d.Data128),
            CopyText(d.Text256), CopyText(d.Key32), CopyText(d.Id24), CopyText(d.Address),
            CopyText(d.Extra16), static_cast<int>(d.Word1), static_cast<int>(d.Word2),
            static_cast<int>(d.Word3), d.Value32, CopyText(d.Text16B), CopyBytes(d.Tail16));
    }
    copy.complete();
}

bool PostgresStore::Insert(uint32_t kind, const DirRecord& record, std::string& error) {
    if (!KnownKind(kind, error)) return false;
    if (m_batch != nullptr) {
        m_pending.push_back({kind, record});
        if (m_pending.size() < kCopyChunk) return true;
    } else {
        m_pending.assign(1, {kind, record});
    }
    return Run(error, [](pqxx::transaction_base&) {});
}

bool PostgresStore::Change(int64_t id, const uint32_t* kind, const DirRecord* record,
                           std::string& error) {
    if (kind != nullptr && !KnownKind(*kind, error)) return false;
    static const std::string update = UpdateSql();
    uint64_t changed = 0;
    const bool ok = Run(error, [&](pqxx::transaction_base& tx) {
        pqxx::result result;
        if (record == nullptr) {
            result = tx.exec_params("DELETE FROM dir_record WHERE row_id = $1", id);
        } else {
            const DirRecord& d = *record;
            result = tx.exec_params(
                update, id, static_cast<int>(*kind), Text(d.Name), Text(d.Text16A),
                Bytes(d.Data128), Text(d.Text256), Text(d.Key32), Text(d.Id24), Text(d.Address),
                Text(d.Extra16), static_cast<int>(d.Word1), static_cast<int>(d.Word2),
                static_cast<int>(d.Word3), d.Value32, Text(d.Text16B), Bytes(d.Tail16));
        }
        changed = result.affected_rows();
    });
    if (ok && changed == 0) {
        error = "no record " + std::to_string(id);
        return false;
    }
    return ok;
}

bool PostgresStore::Update(int64_t id, uint32_t kind, const DirRecord& record, std::string& error) {
    return Change(id, &kind, &record, error);
}

bool PostgresStore::Delete(int64_t id, std::string& error) {
    return Change(id, nullptr, nullptr, error);
}

bool PostgresStore::VisitRecords(const std::function<bool(const StoredRecord&)>& visit,
                                 std::string& error) {
    static const std::string sql = VisitSql();
    return Run(
        error,
        [&](pqxx::transaction_base& tx) {
            StoredRecord stored;
            for (const uint32_t kind : {QK_PRIMARY, QK_SECONDARY}) {
                stored.kind = kind;
                for (const pqxx::row& row : tx.exec_params(sql, static_cast<int>(kind))) {
                    ReadRecord(row, stored.record);
                    stored.id = row[static_cast<int>(1 + std::size(kRecordColumns))].as<int64_t>();
                    if (!visit(stored)) return;
                }
            }
        },
        false);
}

pqxx::result PostgresStore::Find(pqxx::transaction_base& tx, uint32_t kind, const DirRecord& query,
                                 int32_t flags, int64_t start, int64_t size) {
    const auto* bytes = reinterpret_cast<const char*>(&query);
    const unsigned combination = CombinationOf(query, flags);
    std::vector<pqxx::binarystring> values;
    values.reserve(std::size(kMatchFields));
    const bool listed = IsListed(combination);
    for (size_t f = 0; f < std::size(kMatchFields); ++f) {
        const MatchField& field = kMatchFields[f];
        if ((combination >> f & 1u) != 0) {
            values.push_back(Text(bytes + field.offset, field.width));
        } else if (listed) {
            values.emplace_back("", 0);
        }
    }
    std::string statement = kFindStatement;
    if (!listed) {
        statement += "_" + std::to_string(combination);
        if (!m_prepared[combination]) {
            m_connection->prepare(statement, UnlistedFindSql(combination));
            m_prepared[combination] = true;
        }
    }
    return tx.exec_prepared(statement, static_cast<int>(kind),
                            pqxx::prepare::make_dynamic_params(values), start, size);
}

bool PostgresStore::FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                             int32_t maxCount, DirectoryPage& page, std::string& error) {
    page.total = 0;
    page.records.clear();
    const bool wantsRows = maxCount > 0 && start >= 0;
    const bool ok = Run(
        error,
        [&](pqxx::transaction_base& tx) {
            const pqxx::result rows =
                Find(tx, kind, query, flags, static_cast<int64_t>(wantsRows ? start : 0),
                     static_cast<int64_t>(wantsRows ? maxCount : 0));
            if (rows.empty()) return;
            page.total =
                static_cast<int32_t>(std::min<int64_t>(rows[0][0].as<int64_t>(), INT32_MAX));
            for (const pqxx::row& row : rows) {
                if (row[1].is_null()) continue;
                page.records.emplace_back();
                ReadRecord(row, page.records.back());
            }
        },
        false);
    // Outside a batch a read fails only when the connection does: replace
    // it rather than find out on the next request.
    if (!ok && m_batch == nullptr) m_lost = true;
    return ok;
}

int64_t PostgresStore::RecordCountOfKind(uint32_t kind) {
    int64_t count = -1;
    std::string ignored;
    Run(
        ignored,
        [&count, kind](pqxx::transaction_base& tx) {
            count = tx.exec_params1("SELECT count(*) FROM dir_record WHERE kind = $1",
                                    static_cast<int64_t>(kind))[0]
                        .as<int64_t>();
        },
        false);
    return count;
}

bool PostgresStore::VisitMatching(uint32_t kind, const DirRecord& query, int32_t flags,
                                  const std::function<bool(const StoredRecord&)>& visit,
                                  std::string& error) {
    return Run(
        error,
        [&](pqxx::transaction_base& tx) {
            StoredRecord stored;
            stored.kind = kind;
            for (const pqxx::row& row : Find(tx, kind, query, flags, 0, INT64_MAX)) {
                if (row[1].is_null()) continue;
                ReadRecord(row, stored.record);
                stored.id = row[static_cast<int>(1 + std::size(kRecordColumns))].as<int64_t>();
                if (!visit(stored)) return;
            }
        },
        false);
}

int64_t PostgresStore::RecordCount() {
    int64_t count = 0;
    std::string ignored;
    Run(
        ignored,
        [&count](pqxx::transaction_base& tx) {
            count = tx.exec1("SELECT count(*) FROM dir_record")[0].as<int64_t>();
        },
        false);
    return count;
}

}  // namespace tov::server

namespace tov::server {
namespace {

// Every record column, as a list and as the argument list of dir_record_key.
std::string ImportKey(const char* prefix) {
    return std::string("dir_record_key(") + prefix + "kind, " + ColumnList(prefix) + ")";
}

// The rows of the import equal to an earlier row of it.
std::string RepeatedRowsSql() {
    return "SELECT s.seq, s.source, s.line, f.source, f.line FROM (SELECT seq, source, line, "
           "first_value(seq) OVER (PARTITION BY " +
           ImportKey("") +
           " ORDER BY seq) AS first FROM dir_import) AS s JOIN dir_import AS f ON f.seq = "
           "s.first WHERE s.seq <> s.first";
}

// The rows of the import equal to a record held before it.
std::string HeldRowsSql() {
    return "SELECT s.seq, s.source, s.line FROM dir_import AS s WHERE EXISTS (SELECT 1 FROM "
           "dir_record AS r WHERE " +
           ImportKey("r.") + " = " + ImportKey("s.") + ")";
}

// Adds the import's rows to dir_record in their order and to the listings
// of dir_match after what each listing holds (`held`; none in an empty
// directory, which saves a look-up per listing, and a sort), in the order
// of dir_match's key. The trigger, which would do the same row by row of the
// statement, stands aside (tovdird.bulk on).
std::string ImportSql(bool held) {
    std::string sql =
        "WITH added AS (INSERT INTO dir_record (kind, " + ColumnList("") + ") SELECT kind, " +
        ColumnList("") + " FROM dir_import ORDER BY seq RETURNING *), joined AS " +
        std::string(held ? "MATERIALIZED " : "") +
        "(SELECT g.*, a.row_id, "
        "row_number() OVER (PARTITION BY g.kind, g.name, g.key32, g.id24, g.extra16, g.text16b "
        "ORDER BY a.row_id) - 1 AS rank FROM added AS a CROSS JOIN LATERAL "
        "dir_match_groups(ROW(a.*)::dir_record) AS g)";
    std::string last = "-1";
    if (held) {
        sql +=
            ", listing AS MATERIALIZED (SELECT j.kind, j.name, j.key32, j.id24, j.extra16, "
            "j.text16b, COALESCE((SELECT m.pos FROM dir_match AS m WHERE m.kind = j.kind AND "
            "m.name = j.name AND m.key32 = j.key32 AND m.id24 = j.id24 AND m.extra16 = "
            "j.extra16 AND m.text16b = j.text16b ORDER BY m.pos DESC LIMIT 1), -1) AS last "
            "FROM joined AS j WHERE j.rank = 0)";
        last = "l.last";
    }
    sql += " INSERT INTO dir_match SELECT j.kind, j.name, j.key32, j.id24, j.extra16, j.text16b, " +
           last + " + 1 + j.rank, j.row_id FROM joined AS j";
    if (held) sql += " JOIN listing AS l USING (kind, name, key32, id24, extra16, text16b)";
    // In the order of the positions' own sort, which then serves for both.
    return sql + " ORDER BY j.kind, j.name, j.key32, j.id24, j.extra16, j.text16b, j.row_id";
}

}  // namespace

bool PostgresStore::BeginImport(const ImportOptions& options, std::string& error) {
    if (m_import != nullptr) {
        error = "an import is open already";
        return false;
    }
    if (!BeginBatch(error)) return false;
    std::string columns = "seq bigint, source integer, line bigint, kind integer";
    for (const char* column : kRecordColumns) {
        const std::string name = column;
        const bool number = name.rfind("word", 0) == 0 || name == "value32";
        columns += ", " + name + (number ? " integer" : " bytea");
    }
    const bool ok = Run(error, [&](pqxx::transaction_base& tx) {
        // A replace empties the directory without the row trigger: its
        // listings go with it, and the insert at the end builds them anew.
        tx.exec("SET LOCAL tovdird.bulk = 'on'");
        // The sorts of a large import (duplicates, positions) in memory
        // rather than in temporary files.
        tx.exec("SET LOCAL work_mem = '256MB'");
        tx.exec("CREATE TEMPORARY TABLE dir_import (" + columns + ") ON COMMIT DROP");
        if (options.replace) tx.exec("DELETE FROM dir_match; DELETE FROM dir_record");
        tx.exec("SET LOCAL tovdird.bulk = 'off'");
        std::vector<std::string> names{"seq", "source", "line", "kind"};
        names.insert(names.end(), std::begin(kRecordColumns), std::end(kRecordColumns));
        m_import = std::make_unique<pqxx::stream_to>(tx, "dir_import", names);
    });
    if (!ok) {
        RollbackBatch();
        return false;
    }
    m_importOptions = options;
    m_importRows = 0;
    return true;
}

bool PostgresStore::ImportRecord(const KindedRecord& record, const ImportRow& row,
                                 std::string& error) {
    if (m_import == nullptr) {
        error = "no import is open";
        return false;
    }
    if (!KnownKind(record.kind, error)) return false;
    try {
        const DirRecord& d = record.record;
        *m_import << std::make_tuple(
            ++m_importRows, static_cast<int64_t>(row.source), static_cast<int64_t>(row.line),
            static_cast<int>(record.kind), CopyText(d.Name), CopyText(d.Text16A),
            CopyBytes(d.Data128), CopyText(d.Text256), CopyText(d.Key32), CopyText(d.Id24),
            CopyText(d.Address), CopyText(d.Extra16), static_cast<int>(d.Word1),
            static_cast<int>(d.Word2), static_cast<int>(d.Word3), d.Value32, CopyText(d.Text16B),
            CopyBytes(d.Tail16));
        return true;
    } catch (const std::exception& e) {
        error = Trimmed(e.what());
    }
    if (!m_connection->is_open()) m_lost = true;
    return false;
}

bool PostgresStore::FinishImport(ImportSummary& summary, std::string& error) {
    summary = ImportSummary{};
    if (m_import == nullptr) {
        error = "no import is open";
        return false;
    }
    const bool replace = m_importOptions.replace;
    const bool skip = m_importOptions.skipDuplicates;
    const bool ok = Run(error, [&](pqxx::transaction_base& tx) {
        m_import->complete();
        m_import.reset();
        tx.exec("ANALYZE dir_import");
        // Nothing held, nothing to compare with.
        const bool held = tx.exec1("SELECT EXISTS (SELECT 1 FROM dir_record)")[0].as<bool>();
        if (skip) {
            summary.skipped = tx.exec("DELETE FROM dir_import WHERE seq IN (SELECT seq FROM (" +
                                      RepeatedRowsSql() + ") AS d)")
                                  .affected_rows();
            if (!replace && held) {
                summary.skipped +=
                    tx.exec("DELETE FROM dir_import WHERE seq IN (SELECT seq FROM (" +
                            HeldRowsSql() + ") AS d)")
                        .affected_rows();
            }
        } else {
            std::map<int64_t, ImportDuplicate> found;
            for (const pqxx::row& r : tx.exec(RepeatedRowsSql())) {
                found[r[0].as<int64_t>()] = ImportDuplicate{{r[1].as<size_t>(), r[2].as<size_t>()},
                                                            false,
                                                            {r[3].as<size_t>(), r[4].as<size_t>()}};
            }
            if (!replace && held) {
                for (const pqxx::row& r : tx.exec(HeldRowsSql())) {
                    found.emplace(
                        r[0].as<int64_t>(),
                        ImportDuplicate{{r[1].as<size_t>(), r[2].as<size_t>()}, true, {}});
                }
            }
            for (const auto& entry : found) summary.duplicates.push_back(entry.second);
            if (!summary.duplicates.empty()) return;
        }
        // Writers take turns on dir_match, as the trigger does; a listing
        // is empty when nothing committed before this lock is held.
        tx.exec("LOCK TABLE dir_match IN SHARE ROW EXCLUSIVE MODE");
        const bool listed = tx.exec1("SELECT EXISTS (SELECT 1 FROM dir_match)")[0].as<bool>();
        summary.added = tx.exec1("SELECT count(*) FROM dir_import")[0].as<size_t>();
        tx.exec("SET LOCAL tovdird.bulk = 'on'");
        tx.exec(ImportSql(listed));
        tx.exec("SET LOCAL tovdird.bulk = 'off'");
    });
    if (!ok || !summary.duplicates.empty()) {
        if (ok) error = std::to_string(summary.duplicates.size()) + " duplicate records";
        summary.added = 0;
        RollbackBatch();
        return false;
    }
    return CommitBatch(error);
}

void PostgresStore::AbortImport() {
    if (m_import == nullptr && m_batch == nullptr) return;
    try {
        m_import.reset();
    } catch (const std::exception&) {
        // The COPY is abandoned with its transaction.
    }
    RollbackBatch();
}

}  // namespace tov::server
