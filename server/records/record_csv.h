// Directory records as CSV: a header row naming the columns (record_fields.h),
// then one record per row. Only kind is required; columns may come in any
// order and missing ones stay empty or zero. Values are read as CsvRows
// splits them: spaces and tabs around a value are dropped, unless quoted.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "server/records/record_fields.h"

namespace tov::server {

// What is wrong with some CSV input, one message per fault, each naming its
// file and line. The first kShown are kept; the others are only counted.
class CsvProblems {
public:
    static constexpr size_t kShown = 50;

    void Add(std::string message);
    bool Empty() const { return m_count == 0; }
    size_t Count() const { return m_count; }
    const std::vector<std::string>& Shown() const { return m_shown; }
    // The messages kept, one a line, and how many more there were.
    std::string Report() const;

private:
    std::vector<std::string> m_shown;
    size_t m_count = 0;
};

// Parses CSV text, handing each good record to `take` in order. Every fault
// is added to `problems` (prefixed with `source` and ": " when given), and
// the rows after a faulty one are still checked. True when there was none.
bool ParseRecordCsv(const std::string& text, const std::string& source,
                    const std::function<void(const KindedRecord&)>& take, CsvProblems& problems);

// The same, handing `take` each good record with the line its row starts on.
bool ParseRecordCsvRows(const std::string& text, const std::string& source,
                        const std::function<void(const KindedRecord&, size_t line)>& take,
                        CsvProblems& problems);

// Parses CSV text into records. False with the problems, one a line.
bool ParseRecordCsv(const std::string& text, std::vector<KindedRecord>& records,
                    std::string& error);

}  // namespace tov::server
