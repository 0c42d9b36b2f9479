#include "tools/entry_output.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "tools/safe_text.h"

namespace tov::tools {
namespace {

struct Column {
    const char* title;  // the entry's member name
    const char* key;    // CSV header and JSON key
    size_t offset;
    size_t width;  // the field's bytes: the most characters the server can fill it with
};

// The query kind the entry came under; not a field of the entry.
constexpr char kKindTitle[] = "Kind";
constexpr char kKindKey[] = "kind";
// "secondary", the longest kind.
constexpr size_t kKindWidth = 9;

// In the order a reader wants them, after the kind; CSV and JSON keep the
// same order (the kind first, as tovdird's records files have it).
constexpr Column kColumns[] = {
    {"Name", "name", offsetof(GroupEntry, Name), sizeof(GroupEntry::Name)},
    {"Id24", "id24", offsetof(GroupEntry, Id24), sizeof(GroupEntry::Id24)},
    {"Key32", "key32", offsetof(GroupEntry, Key32), sizeof(GroupEntry::Key32)},
    {"Address", "address", offsetof(GroupEntry, Address), sizeof(GroupEntry::Address)},
    {"Text16A", "text16a", offsetof(GroupEntry, Text16A), sizeof(GroupEntry::Text16A)},
    {"Text256", "text256", offsetof(GroupEntry, Text256), sizeof(GroupEntry::Text256)},
};
constexpr size_t kColumnCount = std::size(kColumns);

std::string Cell(const GroupEntry& entry, const Column& column) {
    return FieldText(reinterpret_cast<const char*>(&entry) + column.offset, column.width);
}

// The table's columns, the kind first: each as wide as its field can fill,
// so that every page lines up with the first.
size_t TableWidth(size_t cell) { return cell == 0 ? kKindWidth : kColumns[cell - 1].width; }

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

void WriteCsvHeader(std::ostream& out) {
    out << kKindKey;
    for (const Column& column : kColumns) out << "," << column.key;
    out << "\r\n";
}

}  // namespace

std::string FieldText(const char* field, size_t width) {
    const void* nul = std::memchr(field, 0, width);
    return std::string(
        field, nul == nullptr ? width : static_cast<size_t>(static_cast<const char*>(nul) - field));
}

void ListingWriter::Add(const GroupEntry& entry, const char* kind) {
    ++m_count;
    switch (m_format) {
        case ListingFormat::Table: {
            std::vector<std::string> row;
            row.reserve(kColumnCount + 1);
            row.emplace_back(kind);
            for (const Column& column : kColumns)
                row.push_back(EscapeControls(Cell(entry, column)));
            m_pending.push_back(std::move(row));
            break;
        }
        case ListingFormat::Csv: {
            if (!m_started) {
                WriteCsvHeader(m_out);
                m_started = true;
            }
            m_out << kind;
            for (const Column& column : kColumns) {
                m_out << "," << CsvField(EscapeControls(Cell(entry, column)));
            }
            m_out << "\r\n";
            break;
        }
        case ListingFormat::Json: {
            m_out << (m_started ? ",\n  {" : "[\n  {");
            m_started = true;
            m_out << JsonString(kKindKey) << ": " << JsonString(kind);
            for (const Column& column : kColumns) {
                m_out << ", " << JsonString(column.key) << ": " << JsonString(Cell(entry, column));
            }
            m_out << '}';
            break;
        }
    }
}

void ListingWriter::WriteTableRows() {
    if (m_pending.empty()) return;
    auto writeRow = [this](const auto& cellAt) {
        std::string line;
        for (size_t c = 0; c <= kColumnCount; ++c) {
            const std::string& text = cellAt(c);
            line += text;
            // A cell wider than its field (escapes) pushes only its own row.
            const size_t shown = DisplayWidth(text);
            if (c < kColumnCount)
                line.append(shown < TableWidth(c) ? TableWidth(c) - shown + 2 : 2, ' ');
        }
        // No blanks at the end of a line.
        line.erase(line.find_last_not_of(' ') + 1);
        m_out << line << '\n';
    };
    if (!m_started) {
        const std::string titles[kColumnCount + 1] = {
            kKindTitle,        kColumns[0].title, kColumns[1].title, kColumns[2].title,
            kColumns[3].title, kColumns[4].title, kColumns[5].title};
        writeRow([&](size_t c) -> const std::string& { return titles[c]; });
        m_started = true;
    }
    for (const auto& row : m_pending) {
        writeRow([&](size_t c) -> const std::string& { return row[c]; });
    }
    m_pending.clear();
}

void ListingWriter::Flush() {
    m_out.flush();
    if (!m_out && m_writeError == 0) m_writeError = errno != 0 ? errno : EIO;
}

void ListingWriter::EndPage() {
    if (m_format == ListingFormat::Table) WriteTableRows();
    Flush();
}

void ListingWriter::Finish(bool complete) {
    switch (m_format) {
        case ListingFormat::Table:
            WriteTableRows();
            if (!complete) break;
            if (m_count == 0) {
                m_out << "(no records)\n";
            } else {
                m_out << m_count << (m_count == 1 ? " record\n" : " records\n");
            }
            break;
        case ListingFormat::Csv:
            if (complete && !m_started) WriteCsvHeader(m_out);
            break;
        case ListingFormat::Json:
            m_out << (m_started ? "\n]\n" : "[]\n");
            break;
    }
    Flush();
}

void WriteListing(std::ostream& out, const std::vector<GroupEntry>& entries, ListingFormat format) {
    ListingWriter writer(out, format);
    for (const GroupEntry& entry : entries) writer.Add(entry);
    writer.Finish(true);
}

}  // namespace tov::tools
