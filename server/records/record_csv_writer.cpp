/*
 * Writes each row by walking kRecordFields, so header and values share one column order. Values
 * come from FormatRecordField and are quoted only where CsvRows would otherwise split or trim
 * them.
 */
#include "server/records/record_csv_writer.h"

#include <string>

namespace tov::server {
namespace {

bool NeedsQuotes(const std::string& value) {
    // An empty value is written as nothing between commas; returning early also keeps front() and
    // back() off an empty string.
    if (value.empty()) return false;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return value.find_first_of(",\"\r\n") != std::string::npos || blank(value.front()) ||
           blank(value.back());
}

void WriteValue(std::ostream& out, const std::string& value) {
    if (!NeedsQuotes(value)) {
        out << value;
        return;
    }
    out << '"';
    for (const char c : value) {
        // A quote inside the value is doubled: a"b is written as "a""b".
        if (c == '"') out << '"';
        out << c;
    }
    out << '"';
}

}  // namespace

void WriteRecordCsvHeader(std::ostream& out) {
    // Empty for the first column and a comma from then on, so no comma trails the row.
    const char* separator = "";
    for (const RecordField field : kRecordFields) {
        out << separator << RecordFieldName(field);
        separator = ",";
    }
    out << '\n';
}

void WriteRecordCsvRow(std::ostream& out, const KindedRecord& record) {
    const char* separator = "";
    for (const RecordField field : kRecordFields) {
        out << separator;
        WriteValue(out, FormatRecordField(field, record));
        separator = ",";
    }
    out << '\n';
}

}  // namespace tov::server
