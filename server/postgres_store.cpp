#include "server/postgres_store.h"

#include <cstring>
#include <iterator>
#include <tuple>

#include "server/postgres_schema.h"

namespace tov::server {
namespace {

// The record columns in the order ReadRecord reads them, after the total.
constexpr const char* kRecordColumns[] = {"name",  "text16a", "data128", "text256", "key32",
                                          "id24",  "address", "extra16", "word1",   "word2",
                                          "word3", "value32", "text16b", "tail16"};

std::string ColumnList(const char* prefix) {
    std::string list;
    for (const char* column : kRecordColumns) {
        if (!list.empty()) list += ", ";
        list += std::string(prefix) + column;
    }
    return list;
}

struct MatchField {
    int32_t flag;
    const char* column;
    size_t offset;
    size_t width;
};

constexpr MatchField kMatchFields[] = {
    {QF_NAME, "name", offsetof(DirRecord, Name), sizeof(DirRecord::Name)},
    {QF_KEY32, "key32", offsetof(DirRecord, Key32), sizeof(DirRecord::Key32)},
    {QF_ID24, "id24", offsetof(DirRecord, Id24), sizeof(DirRecord::Id24)},
    {QF_EXTRA16, "extra16", offsetof(DirRecord, Extra16), sizeof(DirRecord::Extra16)},
    {QF_TEXT16B, "text16b", offsetof(DirRecord, Text16B), sizeof(DirRecord::Text16B)},
};

size_t TextLength(const char* text, size_t width) {
    const void* nul = std::memchr(text, 0, width);
    return nul == nullptr ? width : static_cast<size_t>(static_cast<const char*>(nul) - text);
}

// The total of the matches in every row, and the page's records after it;
// one row of NULL records when the page is empty. Parameters: $1 kind, then
// one per matched field, then the start and the page's size.
std::string FindSql(unsigned fields) {
    std::string same = "kind = $1";
    int param = 2;
    for (size_t f = 0; f < std::size(kMatchFields); ++f) {
        if ((fields >> f & 1u) == 0) continue;
        same += std::string(" AND ") + kMatchFields[f].column + " = $" + std::to_string(param++);
    }
    const std::string start = "$" + std::to_string(param);
    const std::string limit = "$" + std::to_string(param + 1);
    return "SELECT t.total, " + ColumnList("p.") +
           " FROM (SELECT count(*) AS total FROM dir_record WHERE " + same +
           ") AS t LEFT JOIN LATERAL (SELECT " + ColumnList("") + " FROM dir_record WHERE " + same +
           " ORDER BY row_id OFFSET " + start + " LIMIT " + limit + ") AS p ON true";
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

template <size_t N>
pqxx::binarystring Bytes(const uint8_t (&bytes)[N]) {
    return pqxx::binarystring(bytes, N);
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
    return CopyBytes(bytes, N);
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
    return uri;
}

}  // namespace

bool IsPostgresLocation(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::string HidePassword(const std::string& location) {
    if (!IsPostgresLocation(location)) return location;
    // postgresql://user:password@host...: the password ends at the last @
    // of the authority, the authority at the first / or ? after the scheme.
    const size_t authority = location.find("://") + 3;
    const size_t end = location.find_first_of("/?", authority);
    const size_t at = location.rfind('@', end == std::string::npos ? location.size() : end);
    const size_t colon = location.find(':', authority);
    if (at == std::string::npos || at < authority || colon == std::string::npos || colon > at) {
        return location;
    }
    return location.substr(0, colon + 1) + "***" + location.substr(at);
}

std::unique_ptr<PostgresStore> PostgresStore::Open(const std::string& location,
                                                   std::string& error) {
    try {
        auto connection = std::make_unique<pqxx::connection>(WithDefaults(location));
        if (!EnsurePostgresSchema(*connection, error)) return nullptr;
        return std::unique_ptr<PostgresStore>(new PostgresStore(std::move(connection)));
    } catch (const std::exception& e) {
        error = Trimmed(e.what());
        return nullptr;
    }
}

PostgresStore::~PostgresStore() = default;

template <typename Work>
bool PostgresStore::Guarded(std::string& error, Work&& work) {
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        error = Trimmed(e.what());
    }
    if (m_batch == nullptr && !m_connection->is_open()) m_lost = true;
    return false;
}

bool PostgresStore::BeginBatch(std::string& error) {
    return Guarded(error, [this] { m_batch = std::make_unique<pqxx::work>(*m_connection); });
}

bool PostgresStore::CommitBatch(std::string& error) {
    if (m_batch == nullptr) {
        error = "no batch to commit";
        return false;
    }
    std::unique_ptr<pqxx::work> batch = std::move(m_batch);
    return Guarded(error, [&batch] { batch->commit(); });
}

void PostgresStore::RollbackBatch() {
    std::string ignored;
    std::unique_ptr<pqxx::work> batch = std::move(m_batch);
    if (batch != nullptr) Guarded(ignored, [&batch] { batch->abort(); });
}

bool PostgresStore::Insert(uint32_t kind, const DirRecord& record, std::string& error) {
    if (!KnownKind(kind, error)) return false;
    return Guarded(error, [&] {
        if (!m_insertPrepared) {
            m_connection->prepare("insert", "INSERT INTO dir_record (kind, " + ColumnList("") +
                                                ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
                                                "$10, $11, $12, $13, $14, $15)");
            m_insertPrepared = true;
        }
        const auto insert = [&](pqxx::transaction_base& tx) {
            tx.exec_prepared("insert", static_cast<int>(kind), Text(record.Name),
                             Text(record.Text16A), Bytes(record.Data128), Text(record.Text256),
                             Text(record.Key32), Text(record.Id24), Text(record.Address),
                             Text(record.Extra16), static_cast<int>(record.Word1),
                             static_cast<int>(record.Word2), static_cast<int>(record.Word3),
                             record.Value32, Text(record.Text16B), Bytes(record.Tail16));
        };
        if (m_batch != nullptr) {
            insert(*m_batch);
        } else {
            pqxx::work tx(*m_connection);
            insert(tx);
            tx.commit();
        }
    });
}

bool PostgresStore::InsertAll(const std::vector<KindedRecord>& records, std::string& error) {
    for (const KindedRecord& r : records) {
        if (!KnownKind(r.kind, error)) return false;
    }
    return Guarded(error, [&] {
        static const std::vector<std::string> columns = [] {
            std::vector<std::string> names{"kind"};
            names.insert(names.end(), std::begin(kRecordColumns), std::end(kRecordColumns));
            return names;
        }();
        pqxx::work tx(*m_connection);
        pqxx::stream_to copy(tx, "dir_record", columns);
        for (const KindedRecord& r : records) {
            const DirRecord& d = r.record;
            copy << std::make_tuple(static_cast<int>(r.kind), CopyText(d.Name), CopyText(d.Text16A),
                                    CopyBytes(d.Data128), CopyText(d.Text256), CopyText(d.Key32),
                                    CopyText(d.Id24), CopyText(d.Address), CopyText(d.Extra16),
                                    static_cast<int>(d.Word1), static_cast<int>(d.Word2),
                                    static_cast<int>(d.Word3), d.Value32, CopyText(d.Text16B),
                                    CopyBytes(d.Tail16));
        }
        copy.complete();
        tx.commit();
    });
}

std::string PostgresStore::FindStatement(unsigned fields) {
    const std::string name = "find_" + std::to_string(fields);
    if ((m_preparedFinds >> fields & 1u) == 0) {
        m_connection->prepare(name, FindSql(fields));
        m_preparedFinds |= 1u << fields;
    }
    return name;
}

bool PostgresStore::FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                             int32_t maxCount, DirectoryPage& page, std::string& error) {
    page.total = 0;
    page.records.clear();
    const auto* bytes = reinterpret_cast<const char*>(&query);
    unsigned fields = 0;
    std::vector<pqxx::binarystring> values;
    for (size_t f = 0; f < std::size(kMatchFields); ++f) {
        const MatchField& field = kMatchFields[f];
        const char* text = bytes + field.offset;
        if ((flags & field.flag) == 0 || TextLength(text, field.width) == 0) continue;
        fields |= 1u << f;
        values.push_back(Text(text, field.width));
    }
    const bool wantsRows = maxCount > 0 && start >= 0;
    const bool ok = Guarded(error, [&] {
        const std::string statement = FindStatement(fields);
        pqxx::nontransaction tx(*m_connection);
        const pqxx::result rows = tx.exec_prepared(statement, static_cast<int>(kind),
                                                   pqxx::prepare::make_dynamic_params(values),
                                                   static_cast<int64_t>(wantsRows ? start : 0),
                                                   static_cast<int64_t>(wantsRows ? maxCount : 0));
        if (rows.empty()) return;
        page.total = static_cast<int32_t>(std::min<int64_t>(rows[0][0].as<int64_t>(), INT32_MAX));
        for (const pqxx::row& row : rows) {
            if (row[1].is_null()) continue;
            page.records.emplace_back();
            ReadRecord(row, page.records.back());
        }
    });
    // A read fails only when the connection does: replace it rather than
    // find out on the next request.
    if (!ok) m_lost = true;
    return ok;
}

int64_t PostgresStore::RecordCount() {
    int64_t count = 0;
    std::string ignored;
    Guarded(ignored, [&] {
        pqxx::nontransaction tx(*m_connection);
        count = tx.exec1("SELECT count(*) FROM dir_record")[0].as<int64_t>();
    });
    return count;
}

}  // namespace tov::server
