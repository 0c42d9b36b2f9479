#include "server/postgres_schema.h"

#include <iterator>
#include <pqxx/pqxx>

namespace tov::server {
namespace {

// Each step brings the tables from the version before it to its own.
struct SchemaStep {
    int version;
    const char* sql;
};

constexpr SchemaStep kSteps[] = {
    {1, R"sql(
CREATE TABLE dir_record (
    row_id  bigserial PRIMARY KEY,
    kind    integer NOT NULL CHECK (kind IN (1282, 513)),
    name    bytea NOT NULL,
    text16a bytea NOT NULL,
    data128 bytea NOT NULL,
    text256 bytea NOT NULL,
    key32   bytea NOT NULL,
    id24    bytea NOT NULL,
    address bytea NOT NULL,
    extra16 bytea NOT NULL,
    word1   integer NOT NULL,
    word2   integer NOT NULL,
    word3   integer NOT NULL,
    value32 integer NOT NULL,
    text16b bytea NOT NULL,
    tail16  bytea NOT NULL
);
CREATE INDEX dir_record_by_kind ON dir_record (kind, row_id);
CREATE INDEX dir_record_by_name ON dir_record (kind, name, row_id);
CREATE INDEX dir_record_by_key32 ON dir_record (kind, key32, row_id);
CREATE INDEX dir_record_by_id24 ON dir_record (kind, id24, row_id);
CREATE INDEX dir_record_by_extra16 ON dir_record (kind, extra16, row_id);
CREATE INDEX dir_record_by_text16b ON dir_record (kind, text16b, row_id);
)sql"},
};
static_assert(std::size(kSteps) == kPostgresSchemaVersion);

// Any number: it only has to be the same for every tovdird.
constexpr long kSchemaLockKey = 0x746F7664;  // "tovd"

// The version of the tables, 0 when there are none. Read from the catalog
// itself rather than through a name lookup, whose cache may predate the
// commit of a server that created the tables meanwhile.
int ReadVersion(pqxx::transaction_base& tx) {
    if (tx.exec1("SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class AS c JOIN "
                 "pg_catalog.pg_namespace AS n ON n.oid = c.relnamespace WHERE "
                 "n.nspname = current_schema() AND c.relname = 'tovdird_schema')")[0]
            .as<bool>()) {
        const pqxx::result rows = tx.exec("SELECT version FROM tovdird_schema");
        return rows.empty() ? 0 : rows[0][0].as<int>();
    }
    return 0;
}

bool RefuseNewer(int version, int target, std::string& error) {
    if (version <= target) return false;
    error = "the directory database has schema version " + std::to_string(version) +
            ", newer than version " + std::to_string(target) +
            " that this tovdird knows; run a newer tovdird";
    return true;
}

}  // namespace

bool EnsurePostgresSchema(pqxx::connection_base& connection, std::string& error, int target) {
    {
        pqxx::nontransaction look(connection);
        const int version = ReadVersion(look);
        if (RefuseNewer(version, target, error)) return false;
        if (version == target) return true;
    }
    // Another server may be creating or upgrading the tables right now:
    // decide again while holding the lock that every server takes for this.
    pqxx::work upgrade(connection);
    upgrade.exec_params("SELECT pg_advisory_xact_lock($1)", kSchemaLockKey);
    const int version = ReadVersion(upgrade);
    if (RefuseNewer(version, target, error)) return false;
    if (version == target) return true;
    if (version == 0) {
        upgrade.exec("CREATE TABLE tovdird_schema (version integer NOT NULL)");
        upgrade.exec("INSERT INTO tovdird_schema VALUES (0)");
    }
    for (const SchemaStep& step : kSteps) {
        if (step.version > version && step.version <= target) upgrade.exec(step.sql);
    }
    upgrade.exec_params("UPDATE tovdird_schema SET version = $1", target);
    upgrade.commit();
    return true;
}

}  // namespace tov::server
