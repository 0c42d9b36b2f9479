/*
 * Turns CSV text into records in two stages: the header row is resolved to a list of columns, then
 * each later row is matched to that list by position. The overloads without a line number or with
 * an output vector are thin wrappers that all end in ParseRecordCsvRows. Faults are gathered in a
 * CsvProblems rather than stopping at the first, and success means that this call added none.
 */
#include "server/records/record_csv.h"

#include <algorithm>

#include "server/records/csv_rows.h"

namespace tov::server {

void CsvProblems::Add(std::string message) {
    if (m_shown.size() < kShown) m_shown.push_back(std::move(message));
    // Counted even when the message is dropped, so Count() and Report() still know the full
    // number.
    ++m_count;
}

std::string CsvProblems::Report() const {
    std::string report;
    for (const std::string& message : m_shown) report += message + "\n";
    // With 53 faults, 50 messages are listed, followed by "... and 3 more".
    if (m_count > m_shown.size()) {
        report += "... and " + std::to_string(m_count - m_shown.size()) + " more\n";
    }
    if (!report.empty()) report.pop_back();
    return report;
}

bool ParseRecordCsv(const std::string& text, const std::string& source,
                    const std::function<void(const KindedRecord&)>& take, CsvProblems& problems) {
    return ParseRecordCsvRows(
        text, source, [&take](const KindedRecord& record, size_t) { take(record); }, problems);
}

bool ParseRecordCsvRows(const std::string& text, const std::string& source,
                        const std::function<void(const KindedRecord&, size_t line)>& take,
                        CsvProblems& problems) {
    // The caller may pass a collection that already holds faults, from another source for
    // instance, so the result compares counts instead of testing for empty.
    const size_t before = problems.Count();
    const std::string prefix = source.empty() ? "" : source + ": ";
    CsvRows rows(text);
    std::vector<std::string> fields;
    if (!rows.Next(fields)) {
        problems.Add(prefix + (rows.Error().empty() ? "no header row" : rows.Error()));
        return false;
    }
    std::vector<RecordField> columns;
    bool hasKind = false;
    for (const std::string& name : fields) {
        RecordField field{};
        std::string message = prefix + "line 1: ";
        if (!FindRecordField(name, field)) {
            problems.Add(message.append("unknown column \"").append(name).append("\""));
        } else if (std::find(columns.begin(), columns.end(), field) != columns.end()) {
            problems.Add(message.append("column \"").append(name).append("\" appears twice"));
        } else {
            hasKind = hasKind || field == RecordField::Kind;
        }
        columns.push_back(field);
    }
    if (!hasKind) problems.Add(prefix + "line 1: the header has no kind column");
    // Without a sound header the rows cannot be read.
    if (problems.Count() != before) return false;

    while (rows.Next(fields)) {
        const std::string where = prefix + "line " + std::to_string(rows.Line()) + ": ";
        if (fields.size() != columns.size()) {
            problems.Add(where + "expected " + std::to_string(columns.size()) + " fields, found " +
                         std::to_string(fields.size()));
            // Without the right number of fields no value can be matched to its column, so the row
            // is skipped whole.
            continue;
        }
        // A fresh zeroed record for each row keeps columns absent from the header empty, with
        // nothing left over from the row before.
        KindedRecord record{};
        bool good = true;
        // The loop goes on after a bad value, so one row can report several faults.
        for (size_t i = 0; i < columns.size(); ++i) {
            std::string why;
            if (!SetRecordField(columns[i], fields[i], record, why)) {
                problems.Add(where + why);
                good = false;
            }
        }
        // Records are handed over as they are read, before later rows are checked. A caller that
        // wants all or nothing must hold them back until the result is true.
        if (good) take(record, rows.Line());
    }
    // Malformed quoting leaves no way to find where the next row begins.
    if (!rows.Error().empty()) problems.Add(prefix + rows.Error());
    return problems.Count() == before;
}

bool ParseRecordCsv(const std::string& text, std::vector<KindedRecord>& records,
                    std::string& error) {
    CsvProblems problems;
    // Good records are appended to what the vector already holds, and they stay there even when
    // the result is false.
    const bool ok = ParseRecordCsv(
        text, "", [&](const KindedRecord& record) { records.push_back(record); }, problems);
    error = problems.Report();
    return ok;
}

}  // namespace tov::server
