/*
 * Turns FIELD=VALUE texts into typed terms and uses them to find, test or change records.
 * ParseFieldTerms reads each value into a scratch record, from which VisitPicked copies the
 * searchable fields into a store query. MatchesTerms then decides on each record the store
 * returns, so the query only narrows the search and need not be exact. ApplyTerms works from the
 * text of the same terms instead.
 */
#include "server/records/record_selection.h"

#include <algorithm>
#include <cstring>

namespace tov::server {

bool ParseFieldTerms(const std::vector<std::string>& terms, std::vector<FieldTerm>& parsed,
                     std::string& error) {
    parsed.clear();
    for (const std::string& term : terms) {
        // The first equals sign ends the field name, so a value may hold more of them: FIELD=a=b
        // gives the text "a=b".
        const size_t equals = term.find('=');
        FieldTerm t{};
        if (equals == std::string::npos || !FindRecordField(term.substr(0, equals), t.field)) {
            error = "\"" + term + "\" is not FIELD=VALUE with a field of the CSV header";
            return false;
        }
        // Two terms for one field could not work in VisitPicked: the query would keep the later
        // value, while MatchesTerms would demand both.
        if (NamesField(parsed, t.field)) {
            error = std::string(RecordFieldName(t.field)) + " is named twice";
            return false;
        }
        t.text = term.substr(equals + 1);
        std::string why;
        // Besides filling t.value, this proves that the text converts, which ApplyTerms relies on
        // when it ignores the result.
        if (!SetRecordField(t.field, t.text, t.value, why)) {
            error = "\"" + term;
            error += "\": " + why;
            return false;
        }
        parsed.push_back(t);
    }
    return true;
}

// An empty list of terms matches every record.
bool MatchesTerms(const std::vector<FieldTerm>& terms, const KindedRecord& record) {
    return std::all_of(terms.begin(), terms.end(), [&](const FieldTerm& t) {
        return SameRecordField(t.field, t.value, record);
    });
}

void ApplyTerms(const std::vector<FieldTerm>& terms, KindedRecord& record) {
    for (const FieldTerm& t : terms) {
        std::string why;
        // The text was read once already, into t.value.
        (void)SetRecordField(t.field, t.text, record, why);
    }
}

bool NamesField(const std::vector<FieldTerm>& terms, RecordField field) {
    return std::any_of(terms.begin(), terms.end(),
                       [&](const FieldTerm& t) { return t.field == field; });
}

bool VisitPicked(DirectoryConnection& store, const std::vector<FieldTerm>& terms,
                 const std::function<bool(const StoredRecord&)>& visit, std::string& error) {
    DirRecord query{};
    int32_t flags = 0;
    std::vector<uint32_t> kinds{QK_PRIMARY, QK_SECONDARY};
    for (const FieldTerm& t : terms) {
        const DirRecord& v = t.value.record;
        switch (t.field) {
            case RecordField::Kind:
                // The kind is no query flag; it cuts the list of searches down to one.
                kinds.assign(1, t.value.kind);
                break;
            case RecordField::Name:
                std::memcpy(query.Name, v.Name, sizeof query.Name);
                flags |= QF_NAME;
                break;
            case RecordField::Key32:
                std::memcpy(query.Key32, v.Key32, sizeof query.Key32);
                flags |= QF_KEY32;
                break;
            case RecordField::Id24:
                std::memcpy(query.Id24, v.Id24, sizeof query.Id24);
                flags |= QF_ID24;
                break;
            case RecordField::Extra16:
                std::memcpy(query.Extra16, v.Extra16, sizeof query.Extra16);
                flags |= QF_EXTRA16;
                break;
            case RecordField::Text16B:
                std::memcpy(query.Text16B, v.Text16B, sizeof query.Text16B);
                flags |= QF_TEXT16B;
                break;
            // The other fields have no part in the query and are left to MatchesTerms. With only
            // such terms flags stays 0.
            default:
                break;
        }
    }
    // Kept outside the loop so that a stop asked for during the first kind also prevents the
    // search of the second. A stop is not a failure: the result is still true.
    bool more = true;
    for (const uint32_t kind : kinds) {
        const bool ok = store.VisitMatching(
            kind, query, flags,
            [&](const StoredRecord& r) {
                // A record that fails the terms leaves more as it was, so the search goes on past
                // it.
                if (MatchesTerms(terms, KindedRecord{r.kind, r.record})) more = visit(r);
                return more;
            },
            error);
        if (!ok) return false;
        if (!more) break;
    }
    return true;
}

bool VisitPickedInOneState(DirectoryConnection& store, const std::vector<FieldTerm>& terms,
                           const std::function<bool(const StoredRecord&)>& visit,
                           std::string& error) {
    if (!store.BeginSnapshot(error)) return false;
    const bool ok = VisitPicked(store, terms, visit, error);
    // Runs after a failed visit too, so the snapshot does not stay open; the error text of
    // VisitPicked is kept.
    store.EndSnapshot();
    return ok;
}

bool SameRecord(const KindedRecord& a, const KindedRecord& b) {
    // Uses the same field comparison as MatchesTerms, so both agree on when two values are equal.
    return std::all_of(std::begin(kRecordFields), std::end(kRecordFields),
                       [&](RecordField f) { return SameRecordField(f, a, b); });
}

}  // namespace tov::server
