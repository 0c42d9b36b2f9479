/*
 * Splits CSV text into rows, one for each call of Next, carrying the position and line number over
 * between calls. Next returns false both at the end of the text and on a fault; only a fault sets
 * m_error.
 */
#include "server/csv_rows.h"

namespace tov::server {

bool CsvRows::Next(std::vector<std::string>& fields) {
    fields.clear();
    // Blank lines carry no row.
    while (m_pos < m_text.size() && (m_text[m_pos] == '\n' || m_text[m_pos] == '\r')) {
        if (m_text[m_pos] == '\n') ++m_line;
        ++m_pos;
    }
    if (m_pos >= m_text.size()) return false;
    // A quoted field may span lines, so the row's first line is kept for the message about a quote
    // never closed.
    m_rowLine = m_line;

    std::string field;
    bool quoted = false;
    // Remembers a closed quote until the next comma, so that "a"b is refused rather than read as
    // ab.
    bool wasQuoted = false;
    while (m_pos < m_text.size()) {
        const char c = m_text[m_pos++];
        if (quoted) {
            if (c == '"') {
                // A doubled quote stands for one: "a""b" gives a"b.
                if (m_pos < m_text.size() && m_text[m_pos] == '"') {
                    field += '"';
                    ++m_pos;
                } else {
                    quoted = false;
                }
            } else {
                if (c == '\n') ++m_line;
                field += c;
            }
            continue;
        }
        if (c == ',') {
            fields.push_back(std::move(field));
            field.clear();
            wasQuoted = false;
        } else if (c == '\n' || c == '\r') {
            // Takes CR LF as one line end, so the line is counted once.
            if (c == '\r' && m_pos < m_text.size() && m_text[m_pos] == '\n') ++m_pos;
            ++m_line;
            break;
        } else if (c == '"') {
            if (!field.empty() || wasQuoted) {
                m_error = "line " + std::to_string(m_line) + ": stray quote inside a field";
                return false;
            }
            quoted = true;
            wasQuoted = true;
        } else {
            if (wasQuoted) {
                m_error = "line " + std::to_string(m_line) + ": text after a closing quote";
                return false;
            }
            field += c;
        }
    }
    if (quoted) {
        m_error = "line " + std::to_string(m_rowLine) + ": quoted field never closed";
        return false;
    }
    // The last field has no comma after it. Thus "a," gives two fields, the second empty, and a
    // last row without a line end still counts.
    fields.push_back(std::move(field));
    return true;
}

}  // namespace tov::server
