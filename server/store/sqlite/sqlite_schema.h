// The tables of the directory database and their upgrade.
//
// dir_record holds one row per DirRecord and query kind. dir_match holds the
// listings that clients ask for: for every record, one row per precomputed
// combination of query fields (kListedCombinations) that are all non-empty
// in it: the field values of the combination, '' for the fields outside it,
// and the record's position among the records of its kind with the same
// values, dense from 0 in insertion order. A request for one of these
// combinations is then one seek for its total (the highest position plus
// one) and one seek for a page at any start. A request for any other
// combination is read from dir_record through an index on one of its
// fields (extra16, text16b) or through the listing of its name, ordered by
// the order the records were added: its cost grows with the records that
// index holds under that value, not with the directory.
// id24 compares without regard to ASCII case, in dir_match as in requests.
// Triggers keep dir_match up to date on every insert, delete and update,
// whoever makes it: a new record goes to the end of its groups, and a
// record that leaves a group leaves its place to the group's last record.
// So positions stay dense, and no record moves to a higher position while
// a client pages through a group. A bulk import stands the triggers aside
// (dir_bulk) and appends to dir_match set by set after its rows are in.
#pragma once

#include <cstdint>
#include <string>

#include "server/store/record_columns.h"

struct sqlite3;

namespace tov::server {

// The schema this code writes; PRAGMA user_version of an up-to-date database.
inline constexpr int kSchemaVersion = 3;

// The query fields in the order of dir_match's columns.
inline constexpr const char* kMatchColumns[] = {"name", "key32", "id24", "extra16", "text16b"};

// Creates the schema of an empty database, or brings a database of an
// earlier schema up to date (building dir_match anew from the records of a
// version 1 file, in the order they were added; keeping the positions of a
// version 2 file). `duplicatesRemoved` says how many records the upgrade
// removed because an earlier one was equal to them in every field.
// `target` is the version to reach: only tests ask for version 2.
bool EnsureSchema(sqlite3* db, std::string& error, int64_t& duplicatesRemoved,
                  int target = kSchemaVersion);

// Appends the records of dir_record that `rows` picks (a condition on the
// alias n) to the end of their dir_match listings, in the order they were
// added: the work of the insert triggers, set by set.
std::string AppendListings(const char* rows);

// The same for a directory that held nothing before: every position counted
// from 0.
std::string FirstListings();

// The indexes that an import into an empty directory drops, and builds once
// at the end from its sorted rows: faster, and their pages full.
const char* DropBulkIndexesSql();
std::string CreateBulkIndexesSql();

// True in SQL when the records `a` and `b` (aliases of dir_record) hold the
// same value in every field, id24 without regard to ASCII case.
std::string SameRecordSql(const char* a, const char* b);

}  // namespace tov::server
