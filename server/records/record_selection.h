// FIELD=VALUE terms of the records command: they pick records, and set
// fields of a record. A term names a column of record_fields.h and gives
// its value as a CSV file would, taken exactly as given (no trimming). A
// record matches when it holds the value of every term, id24 without regard
// to ASCII case; the fields no term names may hold anything.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/records/record_fields.h"
#include "server/store/directory_connection.h"

namespace tov::server {

struct FieldTerm {
    RecordField field;
    std::string text;
    KindedRecord value;  // a record that holds the value in `field`
};

// Parses "field=value" terms; false with a message naming the bad term. A
// field named twice is refused.
bool ParseFieldTerms(const std::vector<std::string>& terms, std::vector<FieldTerm>& parsed,
                     std::string& error);

bool MatchesTerms(const std::vector<FieldTerm>& terms, const KindedRecord& record);

// Gives the record the value of every term.
void ApplyTerms(const std::vector<FieldTerm>& terms, KindedRecord& record);

// True when a term names the field.
bool NamesField(const std::vector<FieldTerm>& terms, RecordField field);

// The records the terms pick, through the store's indexes: the query fields
// the terms give (name, key32, id24, extra16, text16b) narrow the search as
// a lookup by them would, and every term is then checked on each record.
// Each kind in turn (the one a kind term names only), in the order of the
// listing searched; stops early when `visit` returns false.
bool VisitPicked(DirectoryConnection& store, const std::vector<FieldTerm>& terms,
                 const std::function<bool(const StoredRecord&)>& visit, std::string& error);

// VisitPicked from one state of the directory, whatever other connections
// commit meanwhile: a listing or an export of both kinds taken while records
// change holds all of a change or none of it. Not within a batch.
bool VisitPickedInOneState(DirectoryConnection& store, const std::vector<FieldTerm>& terms,
                           const std::function<bool(const StoredRecord&)>& visit,
                           std::string& error);

// True when both records hold the same value in every field.
bool SameRecord(const KindedRecord& a, const KindedRecord& b);

}  // namespace tov::server
