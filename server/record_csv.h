// Directory records as CSV: a header row naming the columns, then one record
// per row. Columns: kind (primary, secondary, or the number 0x0502 / 0x0201),
// name, text16a, data128 (hex), text256, key32, id24, address, extra16,
// word1, word2, word3, value32, text16b. Only kind is required; columns may
// come in any order and missing ones stay empty or zero. A text may fill its
// field's whole width.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query/query_formats.h"

namespace tov::server {

class DirectoryConnection;

struct KindedRecord {
    uint32_t kind;
    DirRecord record;
};

// Parses CSV text into records. False with a message naming the line.
bool ParseRecordCsv(const std::string& text, std::vector<KindedRecord>& records,
                    std::string& error);

// Reads the CSV file at path and adds its records to the store, all of them
// or, on any error, none.
bool ImportRecordCsvFile(DirectoryConnection& store, const std::string& path, size_t& imported,
                         std::string& error);

// Adds records to the store, all of them or none.
bool StoreRecords(DirectoryConnection& store, const std::vector<KindedRecord>& records,
                  std::string& error);

}  // namespace tov::server
