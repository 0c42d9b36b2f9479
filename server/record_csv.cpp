/*
 * Reads records from CSV text and puts them into the directory store. The header row fixes which
 * column each field belongs to, in any order, and each later row becomes one KindedRecord, filled
 * field by field through PutField. The first fault ends the parse with a message, and
 * ImportRecordCsvFile stores nothing until the whole file has been parsed. A new column needs an
 * entry in kColumnNames as well as a place in PutField.
 */
#include "server/record_csv.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "server/csv_rows.h"
#include "server/directory_store.h"

namespace tov::server {
namespace {

enum class Column {
    Kind,
    Name,
    Text16A,
    Data128,
    Text256,
    Key32,
    Id24,
    Address,
    Extra16,
    Word1,
    Word2,
    Word3,
    Value32,
    Text16B,
};

struct ColumnName {
    const char* name;
    Column column;
};

// Names are in lower case because the header is lowered before the comparison. tail16 is not among
// them, so a header that names it is refused.
constexpr ColumnName kColumnNames[] = {
    {"kind", Column::Kind},       {"name", Column::Name},       {"text16a", Column::Text16A},
    {"data128", Column::Data128}, {"text256", Column::Text256}, {"key32", Column::Key32},
    {"id24", Column::Id24},       {"address", Column::Address}, {"extra16", Column::Extra16},
    {"word1", Column::Word1},     {"word2", Column::Word2},     {"word3", Column::Word3},
    {"value32", Column::Value32}, {"text16b", Column::Text16B},
};

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return text;
}

// Takes off spaces and tabs only. The blank case returns first, because substr would throw for a
// start at npos.
std::string Trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

bool ParseKind(const std::string& text, uint32_t& kind) {
    const std::string value = Lower(Trim(text));
    // The numbers are one value in two notations: 0x0502 is 5 * 256 + 2 = 1282, and 0x0201 is 2 *
    // 256 + 1 = 513. Lower lets "0X0502" pass too.
    if (value == "primary" || value == "0x0502" || value == "1282") {
        kind = QK_PRIMARY;
    } else if (value == "secondary" || value == "0x0201" || value == "513") {
        kind = QK_SECONDARY;
    } else {
        return false;
    }
    return true;
}

// A blank field counts as 0 without a look at the range; both ranges that PutField passes contain
// 0.
bool ParseInteger(const std::string& text, int64_t low, int64_t high, int64_t& value) {
    const std::string trimmed = Trim(text);
    if (trimmed.empty()) {
        value = 0;
        return true;
    }
    // strtoll sets errno on overflow but does not clear it, so an old error would refuse a good
    // number.
    errno = 0;
    char* end = nullptr;
    // Base 0 reads the notation from the prefix: "0x10" is 16, "010" is octal 8, "10" is ten.
    const long long parsed = std::strtoll(trimmed.c_str(), &end, 0);
    if (errno != 0 || end == trimmed.c_str() || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex shorter than the field fills its front and leaves the rest untouched, and a blank text is
// accepted. Two digits make a byte: "3F" is 3 * 16 + 15 = 63. A bad digit can leave earlier bytes
// written, so a caller has to drop the record on false.
bool ParseHex(const std::string& text, uint8_t* out, size_t width) {
    const std::string hex = Trim(text);
    if (hex.size() % 2 != 0 || hex.size() / 2 > width) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexDigit(hex[i]);
        const int low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        out[i / 2] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

// The text is copied as it stands, spaces included, and the bytes behind it are not touched: they
// keep what the record was initialised with.
bool PutText(const std::string& text, char* field, size_t width) {
    if (text.size() > width || text.find('\0') != std::string::npos) return false;
    // A text may fill its field's whole width, without a NUL.
    std::memcpy(field, text.data(), text.size());  // NOLINT(bugprone-not-null-terminated-result)
    return true;
}

// Fills one member from one field; false with the reason when it does not fit.
bool PutField(Column column, const std::string& value, KindedRecord& out, std::string& why) {
    DirRecord& r = out.record;
    int64_t number = 0;
    switch (column) {
        case Column::Kind:
            if (ParseKind(value, out.kind)) return true;
            why = "kind must be primary or secondary";
            return false;
        case Column::Data128:
            if (ParseHex(value, r.Data128, sizeof r.Data128)) return true;
            why = "data128 must be at most 128 bytes of hex";
            return false;
        case Column::Word1:
        case Column::Word2:
        case Column::Word3:
            if (!ParseInteger(value, 0, 65535, number)) {
                why = "word fields must be integers 0..65535";
                return false;
            }
            (column == Column::Word1   ? r.Word1
             : column == Column::Word2 ? r.Word2
                                       : r.Word3) = static_cast<uint16_t>(number);
            return true;
        case Column::Value32:
            // Takes signed and unsigned spellings alike: 4294967295 and -1 both end up as -1 in
            // Value32.
            if (!ParseInteger(value, INT32_MIN, UINT32_MAX, number)) {
                why = "value32 must be a 32-bit integer";
                return false;
            }
            r.Value32 = static_cast<int32_t>(static_cast<uint32_t>(number));
            return true;
        default:
            break;
    }
    struct TextPlace {
        Column column;
        char* field;
        size_t width;
        const char* name;
    };
    // Built anew for each call, since the pointers lead into the record being filled. Each width
    // is the whole array, with no byte set aside for a NUL.
    const TextPlace places[] = {
        {Column::Name, r.Name, sizeof r.Name, "name"},
        {Column::Text16A, r.Text16A, sizeof r.Text16A, "text16a"},
        {Column::Text256, r.Text256, sizeof r.Text256, "text256"},
        {Column::Key32, r.Key32, sizeof r.Key32, "key32"},
        {Column::Id24, r.Id24, sizeof r.Id24, "id24"},
        {Column::Address, r.Address, sizeof r.Address, "address"},
        {Column::Extra16, r.Extra16, sizeof r.Extra16, "extra16"},
        {Column::Text16B, r.Text16B, sizeof r.Text16B, "text16b"},
    };
    for (const TextPlace& place : places) {
        if (place.column != column) continue;
        if (PutText(value, place.field, place.width)) return true;
        why = std::string(place.name) + " is longer than " + std::to_string(place.width) + " bytes";
        return false;
    }
    why = "unknown column";
    return false;
}

}  // namespace

// Appends to `records`, so a failure leaves the rows before the faulty one in it; callers have to
// go by the result.
bool ParseRecordCsv(const std::string& text, std::vector<KindedRecord>& records,
                    std::string& error) {
    CsvRows rows(text);
    std::vector<std::string> fields;
    if (!rows.Next(fields)) {
        error = rows.Error().empty() ? "no header row" : rows.Error();
        return false;
    }
    std::vector<Column> columns;
    bool hasKind = false;
    for (const std::string& field : fields) {
        const std::string name = Lower(Trim(field));
        const auto* found = std::find_if(std::begin(kColumnNames), std::end(kColumnNames),
                                         [&](const ColumnName& c) { return name == c.name; });
        if (found == std::end(kColumnNames)) {
            error = "line 1: unknown column \"" + field + "\"";
            return false;
        }
        if (std::find(columns.begin(), columns.end(), found->column) != columns.end()) {
            error = "line 1: column \"" + field + "\" appears twice";
            return false;
        }
        hasKind = hasKind || found->column == Column::Kind;
        columns.push_back(found->column);
    }
    if (!hasKind) {
        error = "line 1: the header has no kind column";
        return false;
    }

    while (rows.Next(fields)) {
        const std::string where = "line " + std::to_string(rows.Line()) + ": ";
        if (fields.size() != columns.size()) {
            error = where + "expected " + std::to_string(columns.size()) + " fields, found " +
                    std::to_string(fields.size());
            return false;
        }
        // Starts afresh for each row, so a column missing from the header never takes over the
        // value of the row before.
        KindedRecord record{};
        for (size_t i = 0; i < columns.size(); ++i) {
            std::string why;
            if (!PutField(columns[i], fields[i], record, why)) {
                error = where + why;
                return false;
            }
        }
        records.push_back(record);
    }
    // Next returns false at the end of the text and on a fault alike; without this test a broken
    // row would pass for the end.
    if (!rows.Error().empty()) {
        error = rows.Error();
        return false;
    }
    return true;
}

bool StoreRecords(DirectoryConnection& store, const std::vector<KindedRecord>& records,
                  std::string& error) {
    return store.InsertAll(records, error);
}

bool ImportRecordCsvFile(DirectoryConnection& store, const std::string& path, size_t& imported,
                         std::string& error) {
    // Binary mode keeps the bytes as they are; text mode would change line ends on Windows.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::vector<KindedRecord> records;
    if (!ParseRecordCsv(text.str(), records, error)) {
        error = path + ": " + error;
        return false;
    }
    if (!StoreRecords(store, records, error)) {
        error = path + ": " + error;
        return false;
    }
    // Set on success only; after a failure the caller's value is unchanged.
    imported = records.size();
    return true;
}

}  // namespace tov::server
