#include "server/store/postgres/postgres_schema.h"

#include <iterator>
#include <pqxx/pqxx>

#include "server/store/newer_schema.h"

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
    // Version 2: dir_match gives every listing dense positions that survive
    // updates and deletes, and compares id24 without regard to ASCII case.
    {2, R"sql(
DROP INDEX dir_record_by_name;
DROP INDEX dir_record_by_key32;
DROP INDEX dir_record_by_id24;
DROP INDEX dir_record_by_extra16;
DROP INDEX dir_record_by_text16b;
DROP INDEX dir_record_by_kind;

-- ASCII letters upper-cased, every other byte kept, whatever the locale.
CREATE FUNCTION dir_fold(b bytea) RETURNS bytea LANGUAGE sql IMMUTABLE STRICT AS $$
    SELECT decode(translate(encode(b, 'escape'), 'abcdefghijklmnopqrstuvwxyz',
                            'ABCDEFGHIJKLMNOPQRSTUVWXYZ'), 'escape')
$$;

CREATE TABLE dir_match (
    kind    integer NOT NULL,
    name    bytea NOT NULL,
    key32   bytea NOT NULL,
    id24    bytea NOT NULL,
    extra16 bytea NOT NULL,
    text16b bytea NOT NULL,
    pos     bigint NOT NULL,
    row_id  bigint NOT NULL,
    PRIMARY KEY (kind, name, key32, id24, extra16, text16b, pos)
);
CREATE INDEX dir_match_by_record ON dir_match (row_id);

-- The listings a record belongs to: one per combination of its non-empty
-- query fields, the empty one included, with '' for the fields outside it.
CREATE FUNCTION dir_match_groups(r dir_record)
RETURNS TABLE (kind integer, name bytea, key32 bytea, id24 bytea, extra16 bytea, text16b bytea)
LANGUAGE sql IMMUTABLE AS $$
    SELECT r.kind,
           CASE WHEN c & 1 <> 0 THEN r.name ELSE '' END,
           CASE WHEN c & 2 <> 0 THEN r.key32 ELSE '' END,
           CASE WHEN c & 4 <> 0 THEN dir_fold(r.id24) ELSE '' END,
           CASE WHEN c & 8 <> 0 THEN r.extra16 ELSE '' END,
           CASE WHEN c & 16 <> 0 THEN r.text16b ELSE '' END
    FROM generate_series(0, 31) AS c
    WHERE (c & 1 = 0 OR r.name <> '') AND (c & 2 = 0 OR r.key32 <> '')
      AND (c & 4 = 0 OR r.id24 <> '') AND (c & 8 = 0 OR r.extra16 <> '')
      AND (c & 16 = 0 OR r.text16b <> '')
$$;

-- New records go to the end of their listings, in the order they were
-- added. Writers take turns, so that two servers adding to one listing at
-- once do not pick the same position; readers never wait. Each listing's
-- last position is read below the sort (OFFSET 0 keeps it there), before
-- the first row goes in:
-- read while rows go in, it would step over every row added so far. A
-- plan compiled for a large COPY would cost more than it saves.
CREATE FUNCTION dir_match_append() RETURNS trigger LANGUAGE plpgsql SET jit = off AS $$
BEGIN
    LOCK TABLE dir_match IN SHARE ROW EXCLUSIVE MODE;
    INSERT INTO dir_match
    SELECT k.kind, k.name, k.key32, k.id24, k.extra16, k.text16b,
           k.last + row_number() OVER (PARTITION BY k.kind, k.name, k.key32, k.id24, k.extra16,
                                                    k.text16b ORDER BY k.row_id),
           k.row_id
    FROM (SELECT g.*, n.row_id,
                 COALESCE((SELECT max(m.pos) FROM dir_match AS m
                           WHERE m.kind = g.kind AND m.name = g.name AND m.key32 = g.key32
                             AND m.id24 = g.id24 AND m.extra16 = g.extra16
                             AND m.text16b = g.text16b), -1) AS last
          FROM added AS n CROSS JOIN LATERAL dir_match_groups(n) AS g
          OFFSET 0) AS k;
    RETURN NULL;
END
$$;
CREATE TRIGGER dir_match_append AFTER INSERT ON dir_record
    REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION dir_match_append();

-- Takes record `id` out of one listing; the listing's last record takes its place.
CREATE FUNCTION dir_match_leave(id bigint, k integer, n bytea, k32 bytea, i24 bytea,
                                e16 bytea, t16 bytea) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
    hole bigint;
BEGIN
    DELETE FROM dir_match AS m
    WHERE m.row_id = id AND m.kind = k AND m.name = n AND m.key32 = k32 AND m.id24 = i24
      AND m.extra16 = e16 AND m.text16b = t16
    RETURNING m.pos INTO hole;
    UPDATE dir_match AS m SET pos = hole
    WHERE m.kind = k AND m.name = n AND m.key32 = k32 AND m.id24 = i24 AND m.extra16 = e16
      AND m.text16b = t16 AND m.pos > hole
      AND m.pos = (SELECT max(l.pos) FROM dir_match AS l
                   WHERE l.kind = k AND l.name = n AND l.key32 = k32 AND l.id24 = i24
                     AND l.extra16 = e16 AND l.text16b = t16);
END
$$;

-- A changed record keeps its place in the listings it still belongs to,
-- leaves the others and goes to the end of the new ones; a deleted record
-- leaves them all.
CREATE FUNCTION dir_match_change() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    g record;
BEGIN
    LOCK TABLE dir_match IN SHARE ROW EXCLUSIVE MODE;
    FOR g IN SELECT * FROM dir_match_groups(OLD)
             EXCEPT SELECT * FROM dir_match_groups(CASE WHEN TG_OP = 'UPDATE' THEN NEW END)
    LOOP
        PERFORM dir_match_leave(OLD.row_id, g.kind, g.name, g.key32, g.id24, g.extra16,
                                g.text16b);
    END LOOP;
    IF TG_OP = 'UPDATE' THEN
        FOR g IN SELECT * FROM dir_match_groups(NEW) EXCEPT SELECT * FROM dir_match_groups(OLD)
        LOOP
            INSERT INTO dir_match
            SELECT g.kind, g.name, g.key32, g.id24, g.extra16, g.text16b,
                   COALESCE(max(m.pos) + 1, 0), NEW.row_id
            FROM dir_match AS m
            WHERE m.kind = g.kind AND m.name = g.name AND m.key32 = g.key32
              AND m.id24 = g.id24 AND m.extra16 = g.extra16 AND m.text16b = g.text16b;
        END LOOP;
    END IF;
    RETURN NULL;
END
$$;
CREATE TRIGGER dir_match_change AFTER UPDATE OR DELETE ON dir_record
    FOR EACH ROW EXECUTE FUNCTION dir_match_change();

-- The listings of the records already held, in the order they were added.
INSERT INTO dir_match
SELECT g.kind, g.name, g.key32, g.id24, g.extra16, g.text16b,
       row_number() OVER (PARTITION BY g.kind, g.name, g.key32, g.id24, g.extra16, g.text16b
                          ORDER BY r.row_id) - 1,
       r.row_id
FROM dir_record AS r CROSS JOIN LATERAL dir_match_groups(r) AS g;
)sql"},
    // Version 3: an insert looks up the last position of each listing it
    // adds to once, rather than once for each record it adds to it, and
    // works out the listing combinations of each record only once.
    {3, R"sql(
-- The statement does not see the rows it inserts itself, so every
-- listing's last position is the one from before the first row went in.
CREATE OR REPLACE FUNCTION dir_match_append() RETURNS trigger LANGUAGE plpgsql SET jit = off AS $$
BEGIN
    LOCK TABLE dir_match IN SHARE ROW EXCLUSIVE MODE;
    WITH joined AS MATERIALIZED (
        SELECT g.*, n.row_id,
               row_number() OVER (PARTITION BY g.kind, g.name, g.key32, g.id24, g.extra16,
                                               g.text16b ORDER BY n.row_id) AS rank
        FROM added AS n CROSS JOIN LATERAL dir_match_groups(n) AS g),
    listing AS MATERIALIZED (
        SELECT j.kind, j.name, j.key32, j.id24, j.extra16, j.text16b,
               COALESCE((SELECT m.pos FROM dir_match AS m
                         WHERE m.kind = j.kind AND m.name = j.name AND m.key32 = j.key32
                           AND m.id24 = j.id24 AND m.extra16 = j.extra16
                           AND m.text16b = j.text16b
                         ORDER BY m.pos DESC LIMIT 1), -1) AS last
        FROM joined AS j WHERE j.rank = 1)
    INSERT INTO dir_match
    SELECT j.kind, j.name, j.key32, j.id24, j.extra16, j.text16b, l.last + j.rank, j.row_id
    FROM joined AS j JOIN listing AS l USING (kind, name, key32, id24, extra16, text16b);
    RETURN NULL;
END
$$;
)sql"},
    // Version 4: dir_match keeps the listings of the combinations clients
    // ask for (the whole kind, the name, the id, the key, id and key), with
    // their positions as they were; any other combination is read from
    // dir_record through an index of extra16 or text16b, or through the
    // listing of the name. Data fields of zero bytes are stored empty, one
    // form per value, and a unique index holds every record once: the
    // records held twice go, the first one kept.
    {4, R"sql(
CREATE OR REPLACE FUNCTION dir_match_groups(r dir_record)
RETURNS TABLE (kind integer, name bytea, key32 bytea, id24 bytea, extra16 bytea, text16b bytea)
LANGUAGE sql IMMUTABLE AS $$
    SELECT r.kind,
           CASE WHEN c & 1 <> 0 THEN r.name ELSE '' END,
           CASE WHEN c & 2 <> 0 THEN r.key32 ELSE '' END,
           CASE WHEN c & 4 <> 0 THEN dir_fold(r.id24) ELSE '' END,
           ''::bytea, ''::bytea
    FROM unnest(ARRAY[0, 1, 2, 4, 6]) AS c
    WHERE (c & 1 = 0 OR r.name <> '') AND (c & 2 = 0 OR r.key32 <> '')
      AND (c & 4 = 0 OR r.id24 <> '')
$$;
DELETE FROM dir_match
WHERE extra16 <> '' OR text16b <> '' OR (name <> '' AND (key32 <> '' OR id24 <> ''));
CREATE INDEX dir_record_by_extra16 ON dir_record (kind, extra16, row_id);
CREATE INDEX dir_record_by_text16b ON dir_record (kind, text16b, row_id);

-- A record's row in the listing of its whole kind is found through this
-- index; its rows in the other listings, small groups, by a walk through
-- the group: an index of every row would be as large as dir_match.
DROP INDEX dir_match_by_record;
CREATE INDEX dir_match_by_record ON dir_match (row_id)
    WHERE name = '' AND key32 = '' AND id24 = '' AND extra16 = '' AND text16b = '';
CREATE OR REPLACE FUNCTION dir_match_leave(id bigint, k integer, n bytea, k32 bytea, i24 bytea,
                                           e16 bytea, t16 bytea) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
    hole bigint;
BEGIN
    IF n = '' AND k32 = '' AND i24 = '' AND e16 = '' AND t16 = '' THEN
        DELETE FROM dir_match AS m
        WHERE m.row_id = id AND m.kind = k AND m.name = '' AND m.key32 = '' AND m.id24 = ''
          AND m.extra16 = '' AND m.text16b = ''
        RETURNING m.pos INTO hole;
    ELSE
        DELETE FROM dir_match AS m
        WHERE m.kind = k AND m.name = n AND m.key32 = k32 AND m.id24 = i24 AND m.extra16 = e16
          AND m.text16b = t16 AND m.row_id = id
        RETURNING m.pos INTO hole;
    END IF;
    UPDATE dir_match AS m SET pos = hole
    WHERE m.kind = k AND m.name = n AND m.key32 = k32 AND m.id24 = i24 AND m.extra16 = e16
      AND m.text16b = t16 AND m.pos > hole
      AND m.pos = (SELECT max(l.pos) FROM dir_match AS l
                   WHERE l.kind = k AND l.name = n AND l.key32 = k32 AND l.id24 = i24
                     AND l.extra16 = e16 AND l.text16b = t16);
END
$$;

-- A bulk change (tovdird.bulk on, in its own transaction) keeps dir_match
-- up to date itself, set by set.
DROP TRIGGER dir_match_change ON dir_record;
CREATE TRIGGER dir_match_change AFTER UPDATE OR DELETE ON dir_record
    FOR EACH ROW WHEN (current_setting('tovdird.bulk', true) IS DISTINCT FROM 'on')
    EXECUTE FUNCTION dir_match_change();

SET LOCAL tovdird.bulk = 'on';
UPDATE dir_record SET data128 = '' WHERE data128 = '\x'::bytea || decode(repeat('00', 128), 'hex');
UPDATE dir_record SET tail16 = '' WHERE tail16 = decode(repeat('00', 16), 'hex');
SET LOCAL tovdird.bulk = 'off';

-- Every field, each after its length, id24 folded: equal for equal records.
CREATE FUNCTION dir_record_key(kind integer, name bytea, text16a bytea, data128 bytea,
                               text256 bytea, key32 bytea, id24 bytea, address bytea,
                               extra16 bytea, word1 integer, word2 integer, word3 integer,
                               value32 integer, text16b bytea, tail16 bytea)
RETURNS bytea LANGUAGE sql IMMUTABLE STRICT AS $$
    SELECT sha256(int4send(kind) || int4send(length(name)) || name
                  || int4send(length(text16a)) || text16a || int4send(length(data128)) || data128
                  || int4send(length(text256)) || text256 || int4send(length(key32)) || key32
                  || int4send(length(id24)) || dir_fold(id24)
                  || int4send(length(address)) || address || int4send(length(extra16)) || extra16
                  || int4send(word1) || int4send(word2) || int4send(word3) || int4send(value32)
                  || int4send(length(text16b)) || text16b || int4send(length(tail16)) || tail16)
$$;

)sql"},
    // Version 5: an import (tovdird.bulk on) lists the records it adds
    // itself, in one statement in the order of dir_match's key, so that the
    // trigger does not look up the end of every listing of an empty
    // directory. Positions are integers, as the totals clients get are.
    // The indexes of extra16 and text16b, for the combinations without a
    // listing (which count every match anyway), hold each value once with
    // its records: a request sorts its matches rather than the index
    // holding a row_id beside every record.
    {5, R"sql(
ALTER TABLE dir_match ALTER COLUMN pos TYPE integer;
DROP INDEX dir_record_by_extra16;
DROP INDEX dir_record_by_text16b;
CREATE INDEX dir_record_by_extra16 ON dir_record (kind, extra16);
CREATE INDEX dir_record_by_text16b ON dir_record (kind, text16b);

-- Listings grow at their ends and an import adds in the order of the key:
-- pages that split when they fill hold no room left over for inserts in
-- the middle. The whole-kind rows by kind first, as in that order.
ALTER INDEX dir_match_pkey SET (fillfactor = 100);
ALTER INDEX dir_record_pkey SET (fillfactor = 100);
DROP INDEX dir_match_by_record;
CREATE INDEX dir_match_by_record ON dir_match (kind, row_id) WITH (fillfactor = 100)
    WHERE name = '' AND key32 = '' AND id24 = '' AND extra16 = '' AND text16b = '';
DROP TRIGGER dir_match_append ON dir_record;
CREATE TRIGGER dir_match_append AFTER INSERT ON dir_record
    REFERENCING NEW TABLE AS added FOR EACH STATEMENT
    WHEN (current_setting('tovdird.bulk', true) IS DISTINCT FROM 'on')
    EXECUTE FUNCTION dir_match_append();
)sql"},
};
static_assert(std::size(kSteps) == kPostgresSchemaVersion);

// After version 4's step: the records held twice go (the first one is
// kept, and the listings close up behind the others), then the index that
// holds every record once.
constexpr const char* kRemoveDuplicates = R"sql(
DELETE FROM dir_record AS n USING dir_record AS o
WHERE o.row_id < n.row_id AND o.kind = n.kind AND o.name = n.name AND o.text16a = n.text16a
  AND o.data128 = n.data128 AND o.text256 = n.text256 AND o.key32 = n.key32
  AND dir_fold(o.id24) = dir_fold(n.id24) AND o.address = n.address AND o.extra16 = n.extra16
  AND o.word1 = n.word1 AND o.word2 = n.word2 AND o.word3 = n.word3 AND o.value32 = n.value32
  AND o.text16b = n.text16b AND o.tail16 = n.tail16;
)sql";
constexpr const char* kOnceIndex = R"sql(
CREATE UNIQUE INDEX dir_record_once ON dir_record (dir_record_key(kind, name, text16a, data128,
    text256, key32, id24, address, extra16, word1, word2, word3, value32, text16b, tail16));
)sql";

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

}  // namespace

bool EnsurePostgresSchema(pqxx::connection_base& connection, std::string& error,
                          int64_t& duplicatesRemoved, int target) {
    duplicatesRemoved = 0;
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
        if (step.version <= version || step.version > target) continue;
        upgrade.exec(step.sql);
        if (step.version == 4) {
            duplicatesRemoved =
                static_cast<int64_t>(upgrade.exec(kRemoveDuplicates).affected_rows());
            upgrade.exec(kOnceIndex);
        }
    }
    upgrade.exec_params("UPDATE tovdird_schema SET version = $1", target);
    upgrade.commit();
    return true;
}

}  // namespace tov::server
