// The generated directory: record i of N as a CSV row, like a real one
// (many listings of a few dozen hosts, both kinds, every matchable field
// filled), about 140 bytes a row.
#pragma once

#include <cstddef>
#include <string>

namespace tov::bench {

// The header row, with its line feed.
std::string DirectoryCsvHeader();
// Row i, with its line feed.
std::string DirectoryCsvRow(size_t i);

// What an address lookup of record i sends and gets back.
std::string RecordId(size_t i);
std::string RecordKey(size_t i);
std::string RecordAddress(size_t i);

// Writes N rows to `path`; false when it cannot.
bool WriteDirectoryCsv(const std::string& path, size_t records, size_t& bytes);

}  // namespace tov::bench
