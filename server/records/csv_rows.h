// Splits CSV text into rows of fields: commas between fields, CR LF or LF
// between rows, double quotes around a field that holds commas, quotes or
// line breaks, and "" for a quote inside one. Spaces and tabs around a field
// are not part of it; within quotes they are. A UTF-8 byte order mark at the
// start is skipped. Pure, so it is tested directly.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tov::server {

class CsvRows {
public:
    explicit CsvRows(std::string text);

    // The next row, skipping blank lines. False at the end of the text or on
    // malformed quoting (then error() says what and where).
    bool Next(std::vector<std::string>& fields);
    // The line on which the row last returned begins, from 1.
    size_t Line() const { return m_rowLine; }
    const std::string& Error() const { return m_error; }

private:
    std::string m_text;
    size_t m_pos = 0;
    size_t m_line = 1;
    size_t m_rowLine = 0;
    std::string m_error;
};

}  // namespace tov::server
