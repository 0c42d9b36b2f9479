/*
 * Converts single record fields to and from text, driven by one table that gives each field its
 * type, column name and place in DirRecord. SetRecordField and FormatRecordField look up the table
 * entry and switch on its type, so fields of the same type share one parser and one formatter.
 * Kind is the exception, as it lives in KindedRecord beside the DirRecord. SameRecordField builds
 * on the formatter and compares texts rather than raw memory.
 */
#include "server/records/record_fields.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "server/store/record_columns.h"

namespace tov::server {
namespace {

// Selects how a field is parsed and printed; several fields share Text, Bytes and Word.
enum class Type { Kind, Text, Bytes, Word, Value32 };

struct FieldInfo {
    RecordField field;
    Type type;
    const char* name;
    size_t offset;  // within DirRecord
    size_t width;
    // The longest text a request can carry in this field; 0 when no request
    // asks by it and it may fill its whole width.
    size_t queryLimit;
};

// Entries must stand in the order of the RecordField enumerators, because Info uses the enumerator
// as the index. The zero offset and width of kind are placeholders, since its value is not inside
// DirRecord.
constexpr FieldInfo kFields[] = {
    {RecordField::Kind, Type::Kind, "kind", 0, 0, 0},
    {RecordField::Name, Type::Text, "name", offsetof(DirRecord, Name), sizeof(DirRecord::Name),
     sizeof(DirRecord::Name) - 1},
    {RecordField::Text16A, Type::Text, "text16a", offsetof(DirRecord, Text16A),
     sizeof(DirRecord::Text16A), 0},
    {RecordField::Data128, Type::Bytes, "data128", offsetof(DirRecord, Data128),
     sizeof(DirRecord::Data128), 0},
    {RecordField::Text256, Type::Text, "text256", offsetof(DirRecord, Text256),
     sizeof(DirRecord::Text256), 0},
    {RecordField::Key32, Type::Text, "key32", offsetof(DirRecord, Key32), sizeof(DirRecord::Key32),
     sizeof(DirRecord::Key32) - 1},
    {RecordField::Id24, Type::Text, "id24", offsetof(DirRecord, Id24), sizeof(DirRecord::Id24),
     sizeof(DirRecord::Id24) - 1},
    {RecordField::Address, Type::Text, "address", offsetof(DirRecord, Address),
     sizeof(DirRecord::Address), 0},
    {RecordField::Extra16, Type::Text, "extra16", offsetof(DirRecord, Extra16),
     sizeof(DirRecord::Extra16), 0},
    {RecordField::Word1, Type::Word, "word1", offsetof(DirRecord, Word1), 2, 0},
    {RecordField::Word2, Type::Word, "word2", offsetof(DirRecord, Word2), 2, 0},
    {RecordField::Word3, Type::Word, "word3", offsetof(DirRecord, Word3), 2, 0},
    {RecordField::Value32, Type::Value32, "value32", offsetof(DirRecord, Value32), 4, 0},
    {RecordField::Text16B, Type::Text, "text16b", offsetof(DirRecord, Text16B),
     sizeof(DirRecord::Text16B), 0},
    {RecordField::Tail16, Type::Bytes, "tail16", offsetof(DirRecord, Tail16),
     sizeof(DirRecord::Tail16), 0},
};
// Catches an entry missing from either list, but not two entries in the wrong order.
static_assert(std::size(kFields) == std::size(kRecordFields));

const FieldInfo& Info(RecordField field) { return kFields[static_cast<size_t>(field)]; }

// Reaches a field by its byte offset, so callers must stay within info.width of the returned
// pointer.
char* Place(const FieldInfo& info, DirRecord& record) {
    return reinterpret_cast<char*>(&record) + info.offset;
}
const char* Place(const FieldInfo& info, const DirRecord& record) {
    return reinterpret_cast<const char*>(&record) + info.offset;
}

// Folds only A to Z, whatever the locale, and leaves bytes of UTF-8 text as they are.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), LowerAscii);
    return text;
}

// Compares whole spellings instead of parsing a number, so 0x0502 and its decimal 1282 are
// accepted but 0x502 is not. On false, kind is left unchanged.
bool ParseKind(const std::string& text, uint32_t& kind) {
    const std::string value = Lower(text);
    if (value == "primary" || value == "0x0502" || value == "1282") {
        kind = QK_PRIMARY;
    } else if (value == "secondary" || value == "0x0201" || value == "513") {
        kind = QK_SECONDARY;
    } else {
        return false;
    }
    return true;
}

// Reads an integer between low and high, both included, with empty text counting as zero. On
// false, value is left unchanged.
bool ParseInteger(const std::string& text, int64_t low, int64_t high, int64_t& value) {
    if (text.empty()) {
        value = 0;
        return true;
    }
    // strtoll would skip white space before the number, but not after it.
    if (text[0] == ' ' || text[0] == '\t') return false;
    // strtoll sets errno on overflow but never clears it, so an old error would otherwise look
    // like a new one.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the base from the prefix: 0x10 is 16, and a leading zero means octal, so 010 is
    // 8.
    const long long parsed = std::strtoll(text.c_str(), &end, 0);
    // An end still at the start means no digits were found, and an end short of the NUL means text
    // follows the number, as in 12x.
    if (errno != 0 || end == text.c_str() || *end != '\0' || parsed < low || parsed > high) {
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

// Reads two digits per byte, high half first, so 1f becomes 1 * 16 + 15 = 31. Fewer bytes than the
// width leave zeros at the end, and empty text clears the field. A wrong length is refused before
// the field is touched, but a bad digit is found only after it has been cleared and partly filled,
// so the record should be dropped on false.
bool ParseHex(const std::string& hex, char* out, size_t width) {
    if (hex.size() % 2 != 0 || hex.size() / 2 > width) return false;
    std::memset(out, 0, width);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexDigit(hex[i]);
        const int low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        out[i / 2] = static_cast<char>(high * 16 + low);
    }
    return true;
}

bool SetText(const FieldInfo& info, const std::string& text, DirRecord& record, std::string& why) {
    // Fields that requests ask by stop one short of their width, leaving room for a NUL: 23
    // characters for id24. The others may use the full width.
    const size_t limit = info.queryLimit != 0 ? info.queryLimit : info.width;
    // Readers stop at the first NUL, so anything after one would be lost when the field is read
    // back.
    if (text.find('\0') != std::string::npos) {
        why = std::string(info.name) + " holds a NUL";
        return false;
    }
    if (text.size() > limit) {
        why = std::string(info.name) + " has " + std::to_string(text.size()) +
              " characters, more than " + std::to_string(limit) +
              (info.queryLimit != 0 ? " (no client could ask for it)" : "");
        return false;
    }
    char* place = Place(info, record);
    // Clearing the whole field first keeps the tail of a longer earlier value from showing after a
    // shorter new one.
    std::memset(place, 0, info.width);
    // A text may fill its field's whole width, without a NUL.
    std::memcpy(place, text.data(), text.size());  // NOLINT(bugprone-not-null-terminated-result)
    return true;
}

}  // namespace

const char* RecordFieldName(RecordField field) { return Info(field).name; }

bool FindRecordField(const std::string& name, RecordField& field) {
    const std::string lower = Lower(name);
    for (const FieldInfo& info : kFields) {
        if (lower == info.name) {
            field = info.field;
            return true;
        }
    }
    return false;
}

bool SetRecordField(RecordField field, const std::string& text, KindedRecord& record,
                    std::string& why) {
    const FieldInfo& info = Info(field);
    DirRecord& r = record.record;
    int64_t number = 0;
    switch (info.type) {
        case Type::Kind:
            if (ParseKind(text, record.kind)) return true;
            why = "kind must be primary or secondary";
            return false;
        case Type::Bytes:
            if (ParseHex(text, Place(info, r), info.width)) return true;
            why = std::string(info.name) + " must be at most " + std::to_string(info.width) +
                  " bytes of hex";
            return false;
        case Type::Word:
            if (!ParseInteger(text, 0, UINT16_MAX, number)) {
                why = "word fields must be integers 0..65535";
                return false;
            }
            (field == RecordField::Word1   ? r.Word1
             : field == RecordField::Word2 ? r.Word2
                                           : r.Word3) = static_cast<uint16_t>(number);
            return true;
        case Type::Value32:
            // The range covers both signed and unsigned 32-bit values, so -1 and 4294967295 are
            // both accepted and store the same bits. FormatRecordField prints either one as -1.
            if (!ParseInteger(text, INT32_MIN, UINT32_MAX, number)) {
                why = "value32 must be a 32-bit integer";
                return false;
            }
            r.Value32 = static_cast<int32_t>(static_cast<uint32_t>(number));
            return true;
        case Type::Text:
            break;
    }
    return SetText(info, text, r, why);
}

std::string FormatRecordField(RecordField field, const KindedRecord& record) {
    const FieldInfo& info = Info(field);
    const DirRecord& r = record.record;
    switch (info.type) {
        case Type::Kind:
            return record.kind == QK_PRIMARY ? "primary" : "secondary";
        case Type::Bytes: {
            const auto* bytes = reinterpret_cast<const uint8_t*>(Place(info, r));
            // Zero bytes at the end are dropped because ParseHex fills them in again: 01 00 02 00
            // 00 prints as 010002. Zeros in the middle stay, and an all-zero field prints as empty
            // text.
            size_t used = info.width;
            while (used > 0 && bytes[used - 1] == 0) --used;
            static const char kDigits[] = "0123456789abcdef";
            std::string hex;
            for (size_t i = 0; i < used; ++i) {
                hex += kDigits[bytes[i] >> 4];
                hex += kDigits[bytes[i] & 0x0f];
            }
            return hex;
        }
        case Type::Word:
            return std::to_string(field == RecordField::Word1   ? r.Word1
                                  : field == RecordField::Word2 ? r.Word2
                                                                : r.Word3);
        case Type::Value32:
            return std::to_string(r.Value32);
        case Type::Text:
            break;
    }
    const char* text = Place(info, r);
    // The width goes along as a bound, since a text that fills its field has no NUL to stop at.
    return std::string(text, TextLength(text, info.width));
}

// Comparing the formatted text lets one function serve every type. Only id24 is folded, so GW-01
// equals gw-01 there, while a key32 differing in case counts as different.
bool SameRecordField(RecordField field, const KindedRecord& a, const KindedRecord& b) {
    const std::string left = FormatRecordField(field, a);
    const std::string right = FormatRecordField(field, b);
    if (field != RecordField::Id24) return left == right;
    return Lower(left) == Lower(right);
}

}  // namespace tov::server
