// The tables of the directory database and their upgrade.
//
// dir_record holds one row per DirRecord and query kind. dir_match holds,
// for every record, one row per combination of its non-empty query fields
// (the empty combination included): the field values of the combination,
// '' for the fields outside it, and the record's position among the records
// of its kind with the same combination, dense from 0 in insertion order.
// A request, whatever fields it carries, is then one seek for its total
// (the highest position plus one) and one seek for a page at any start.
// id24 compares without regard to ASCII case, in dir_match as in requests.
// Triggers keep dir_match up to date on every insert, delete and update,
// whoever makes it: a new record goes to the end of its groups, and a
// record that leaves a group leaves its place to the group's last record.
// So positions stay dense, and no record moves to a higher position while
// a client pages through a group.
#pragma once

#include <string>

struct sqlite3;

namespace tov::server {

// The schema this code writes; PRAGMA user_version of an up-to-date database.
inline constexpr int kSchemaVersion = 2;

// The query fields in the order of dir_match's columns.
inline constexpr const char* kMatchColumns[] = {"name", "key32", "id24", "extra16", "text16b"};

// Creates the schema of an empty database, or brings a database of an
// earlier schema up to date (building dir_match anew from the records it
// holds, in the order they were added).
bool EnsureSchema(sqlite3* db, std::string& error);

}  // namespace tov::server
