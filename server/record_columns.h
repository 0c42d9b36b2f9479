// The columns of a record in the directory's tables, the same in SQLite and
// in PostgreSQL, in the order the stores read them.
#pragma once

#include <string>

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

}  // namespace tov::server
