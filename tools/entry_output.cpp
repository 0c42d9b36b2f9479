#include "tools/entry_output.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

namespace tov::tools {
namespace {

struct Column {
    const char* title;
    size_t offset;
    size_t width;
};

// In the order a reader wants them; the titles are the entry's member names.
constexpr Column kColumns[] = {
    {"Name", offsetof(GroupEntry, Name), sizeof(GroupEntry::Name)},
    {"Id24", offsetof(GroupEntry, Id24), sizeof(GroupEntry::Id24)},
    {"Key32", offsetof(GroupEntry, Key32), sizeof(GroupEntry::Key32)},
    {"Address", offsetof(GroupEntry, Address), sizeof(GroupEntry::Address)},
    {"Text16A", offsetof(GroupEntry, Text16A), sizeof(GroupEntry::Text16A)},
    {"Text256", offsetof(GroupEntry, Text256), sizeof(GroupEntry::Text256)},
};

std::string Cell(const GroupEntry& entry, const Column& column) {
    return FieldText(reinterpret_cast<const char*>(&entry) + column.offset, column.width);
}

// What a terminal shows safely: control bytes from the server become '?'.
std::string Printable(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return text;
}

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string Lower(const char* text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return out;
}

void WriteTable(std::ostream& out, const std::vector<GroupEntry>& entries) {
    if (entries.empty()) {
        out << "(no records)\n";
        return;
    }
    constexpr size_t kCount = std::size(kColumns);
    std::vector<std::vector<std::string>> cells;
    cells.reserve(entries.size());
    size_t widths[kCount];
    for (size_t c = 0; c < kCount; ++c) widths[c] = std::strlen(kColumns[c].title);
    for (const GroupEntry& entry : entries) {
        std::vector<std::string> row;
        for (size_t c = 0; c < kCount; ++c) {
            row.push_back(Printable(Cell(entry, kColumns[c])));
            widths[c] = std::max(widths[c], row.back().size());
        }
        cells.push_back(std::move(row));
    }
    auto writeRow = [&](auto cellAt) {
        std::string line;
        for (size_t c = 0; c < kCount; ++c) {
            const std::string text = cellAt(c);
            line += text;
            if (c + 1 < kCount) line.append(widths[c] - text.size() + 2, ' ');
        }
        out << line << '\n';
    };
    writeRow([](size_t c) { return std::string(kColumns[c].title); });
    for (const auto& row : cells) writeRow([&](size_t c) { return row[c]; });
    out << entries.size() << (entries.size() == 1 ? " record\n" : " records\n");
}

void WriteCsv(std::ostream& out, const std::vector<GroupEntry>& entries) {
    std::string line;
    for (const Column& column : kColumns) {
        if (!line.empty()) line += ',';
        line += Lower(column.title);
    }
    out << line << "\r\n";
    for (const GroupEntry& entry : entries) {
        line.clear();
        for (const Column& column : kColumns) {
            if (&column != kColumns) line += ',';
            line += CsvField(Cell(entry, column));
        }
        out << line << "\r\n";
    }
}

void WriteJson(std::ostream& out, const std::vector<GroupEntry>& entries) {
    nlohmann::json list = nlohmann::json::array();
    for (const GroupEntry& entry : entries) {
        nlohmann::json item = nlohmann::json::object();
        for (const Column& column : kColumns) item[Lower(column.title)] = Cell(entry, column);
        list.push_back(std::move(item));
    }
    // Text from the server need not be UTF-8: bytes that are not become U+FFFD.
    out << list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

}  // namespace

std::string FieldText(const char* field, size_t width) {
    const void* nul = std::memchr(field, 0, width);
    return std::string(
        field, nul == nullptr ? width : static_cast<size_t>(static_cast<const char*>(nul) - field));
}

void WriteListing(std::ostream& out, const std::vector<GroupEntry>& entries, ListingFormat format) {
    switch (format) {
        case ListingFormat::Table:
            WriteTable(out, entries);
            break;
        case ListingFormat::Csv:
            WriteCsv(out, entries);
            break;
        case ListingFormat::Json:
            WriteJson(out, entries);
            break;
    }
}

}  // namespace tov::tools
