// The tables of the directory in PostgreSQL, and their upgrade.
//
// dir_record holds one row per DirRecord and query kind; row_id, from a
// sequence, is the order the records were added in. The texts are bytea:
// a record's fields are 8-bit strings in no particular encoding, and match
// byte for byte (id24 without regard to ASCII case). As in the SQLite
// directory (sqlite_schema.h), dir_match holds every record once for
// each of the combinations clients ask for (the whole kind, the name, the
// id, the key, id and key) whose fields it holds, with its dense position
// in that listing, so that such a request is one seek for its total and one
// for its page; any other combination is read from dir_record through an
// index of one of its fields or the listing of its name. Triggers keep
// dir_match up to date on every insert (COPY included), update and delete,
// whoever makes them; a bulk change (tovdird.bulk on) does it itself.
// An import lists the records it adds in one ordered statement.
// dir_record_once holds every record once. tovdird_schema holds the
// version of the tables, in its one row.
#pragma once

#include <cstdint>
#include <string>

namespace pqxx {
class connection_base;
}

namespace tov::server {

// The schema this code writes.
inline constexpr int kPostgresSchemaVersion = 5;

// Creates the tables in an empty database (in the first schema of its
// search path), or brings tables of an earlier version up to date. Refuses
// tables of a later version, which an older tovdird must not touch. Safe
// when several servers start on one database at once. `target` is the
// version to reach; only tests ask for an earlier one.
// `duplicatesRemoved` says how many records the upgrade removed because an
// earlier one was equal to them in every field.
bool EnsurePostgresSchema(pqxx::connection_base& connection, std::string& error,
                          int64_t& duplicatesRemoved, int target = kPostgresSchemaVersion);

}  // namespace tov::server
