// The columns of a record in the directory's tables, the same in SQLite and
// in PostgreSQL, in the order the stores read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "query/query_formats.h"

namespace tov::server {

inline constexpr const char* kRecordColumns[] = {"name",  "text16a", "data128", "text256", "key32",
                                                 "id24",  "address", "extra16", "word1",   "word2",
                                                 "word3", "value32", "text16b", "tail16"};

// The columns, each after `prefix` ("r." for a table alias), comma-separated.
inline std::string ColumnList(const char* prefix) {
    std::string list;
    for (const char* column : kRecordColumns) {
        if (!list.empty()) list += ", ";
        list += std::string(prefix) + column;
    }
    return list;
}

// A query field a request may match by: its flag and where it lies in a record.
struct MatchField {
    int32_t flag;
    size_t offset;
    size_t width;
};

// The query fields, in the order of the match table's columns.
inline constexpr MatchField kMatchFields[] = {
    {QF_NAME, offsetof(DirRecord, Name), sizeof(DirRecord::Name)},
    {QF_KEY32, offsetof(DirRecord, Key32), sizeof(DirRecord::Key32)},
    {QF_ID24, offsetof(DirRecord, Id24), sizeof(DirRecord::Id24)},
    {QF_EXTRA16, offsetof(DirRecord, Extra16), sizeof(DirRecord::Extra16)},
    {QF_TEXT16B, offsetof(DirRecord, Text16B), sizeof(DirRecord::Text16B)},
};

// The combinations of query fields, as bits in the order of kMatchFields,
// that both stores keep listings with positions for: the whole kind, the
// name (group listings), and the key, the id or both (addresses).
inline constexpr unsigned kListedCombinations[] = {0, 1, 2, 4, 6};

inline bool IsListed(unsigned combination) {
    for (const unsigned listed : kListedCombinations) {
        if (listed == combination) return true;
    }
    return false;
}

// The query fields a request matches by: those flagged that hold text, as
// bits in the order of kMatchFields.
inline unsigned CombinationOf(const DirRecord& query, int32_t flags) {
    const auto* bytes = reinterpret_cast<const char*>(&query);
    unsigned combination = 0;
    for (size_t f = 0; f < sizeof kMatchFields / sizeof kMatchFields[0]; ++f) {
        const MatchField& field = kMatchFields[f];
        if ((flags & field.flag) != 0 && bytes[field.offset] != '\0') combination |= 1u << f;
    }
    return combination;
}

// The length of a text field of `width` bytes: up to its first zero byte,
// or the whole width when it has none.
inline size_t TextLength(const char* text, size_t width) {
    const void* nul = std::memchr(text, 0, width);
    return nul == nullptr ? width : static_cast<size_t>(static_cast<const char*>(nul) - text);
}

}  // namespace tov::server
