/*
 * Walks the text once with a cursor that persists between calls, so each Next call picks up where
 * the row before it ended. It first passes over blank lines, then reads characters through a small
 * state machine that knows whether it is inside quotes and whether the current field had any. Next
 * returns false both at the end and on bad quoting, so a caller has to look at Error() to tell the
 * two apart.
 */
#include "server/records/csv_rows.h"

namespace tov::server {
namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void TrimEnd(std::string& field) {
    while (!field.empty() && IsBlank(field.back())) field.pop_back();
}

}  // namespace

CsvRows::CsvRows(std::string text) : m_text(std::move(text)) {
    if (m_text.compare(0, sizeof kByteOrderMark - 1, kByteOrderMark) == 0) {
        m_pos = sizeof kByteOrderMark - 1;
    }
}

bool CsvRows::Next(std::vector<std::string>& fields) {
    fields.clear();
    // Blank lines, and lines of nothing but spaces and tabs, carry no row.
    while (m_pos < m_text.size()) {
        size_t end = m_pos;
        while (end < m_text.size() && IsBlank(m_text[end])) ++end;
        // Breaking here leaves m_pos at the start of the line, so the row loop sees the leading
        // blanks again and drops them itself.
        if (end < m_text.size() && m_text[end] != '\n' && m_text[end] != '\r') break;
        if (end < m_text.size() && m_text[end] == '\n') ++m_line;
        m_pos = end < m_text.size() ? end + 1 : end;
    }
    if (m_pos >= m_text.size()) return false;
    // Kept apart from m_line, which moves on when a quoted field spans several lines.
    m_rowLine = m_line;

    std::string field;
    bool quoted = false;
    bool wasQuoted = false;
    while (m_pos < m_text.size()) {
        const char c = m_text[m_pos++];
        if (quoted) {
            if (c == '"') {
                // A doubled quote stands for one: "a""b" in quotes reads as a"b. A single one
                // closes the field.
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
            // Only unquoted fields are trimmed, as blanks inside quotes belong to the value.
            if (!wasQuoted) TrimEnd(field);
            fields.push_back(std::move(field));
            field.clear();
            wasQuoted = false;
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && m_pos < m_text.size() && m_text[m_pos] == '\n') ++m_pos;
            ++m_line;
            break;
        } else if (IsBlank(c) && (wasQuoted || field.empty())) {
            // Space before a field or after its closing quote.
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
    if (!wasQuoted) TrimEnd(field);
    // The last field has no comma after it, so it is added here; a row "a," therefore gives two
    // fields, the second empty.
    fields.push_back(std::move(field));
    return true;
}

}  // namespace tov::server
