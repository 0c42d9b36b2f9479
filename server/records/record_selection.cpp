#include "server/records/record_selection.h"

#include <algorithm>

namespace tov::server {

bool ParseFieldTerms(const std::vector<std::string>& terms, std::vector<FieldTerm>& parsed,
                     std::string& error) {
    parsed.clear();
    for (const std::string& term : terms) {
        const size_t equals = term.find('=');
        FieldTerm t{};
        if (equals == std::string::npos || !FindRecordField(term.substr(0, equals), t.field)) {
            error = "\"" + term + "\" is not FIELD=VALUE with a field of the CSV header";
            return false;
        }
        if (NamesField(parsed, t.field)) {
            error = std::string(RecordFieldName(t.field)) + " is named twice";
            return false;
        }
        t.text = term.substr(equals + 1);
        std::string why;
        if (!SetRecordField(t.field, t.text, t.value, why)) {
            error = "\"" + term;
            error += "\": " + why;
            return false;
        }
        parsed.push_back(t);
    }
    return true;
}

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

bool SameRecord(const KindedRecord& a, const KindedRecord& b) {
    return std::all_of(std::begin(kRecordFields), std::end(kRecordFields),
                       [&](RecordField f) { return SameRecordField(f, a, b); });
}

}  // namespace tov::server
