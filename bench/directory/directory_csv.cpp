/*
 * Turns a record number into directory data by pure arithmetic, with no table and no random state.
 * Each field is computed from the number itself or from its scramble, so calls for the same number
 * give the same text in any order. The row builder takes key, id and address from the lookup
 * helpers, so a generated file and later lookups agree.
 */
#include "bench/directory/directory_csv.h"

#include <cstdint>
#include <cstdio>

namespace tov::bench {
namespace {

// A fixed scramble of i, so that keys and tags do not follow the rows.
uint32_t Scramble(size_t i) {
    uint64_t x = i * 0x9E3779B97F4A7C15ULL;
    // The return keeps only the low 32 bits, so the high bits are folded down first.
    x ^= x >> 29;
    return static_cast<uint32_t>(x);
}

// Hosts per listing: 40 on average, a few much larger.
constexpr size_t kPerListing = 40;

}  // namespace

std::string DirectoryCsvHeader() {
    return "kind,name,text16a,data128,text256,key32,id24,address,extra16,word1,word2,word3,"
           "value32,text16b,tail16\n";
}

std::string RecordId(size_t i) { return "host-" + std::to_string(i); }

std::string RecordKey(size_t i) {
    // At most 13 characters: the letter, eight digits, and four for a remainder of at most fffe.
    char key[32];
    (void)std::snprintf(key, sizeof key, "k%08x%04zx", Scramble(i), i % 0xFFFF);
    return key;
}

std::string RecordAddress(size_t i) {
    char address[24];
    (void)std::snprintf(address, sizeof address, "10.%zu.%zu.%zu", (i >> 16) & 255, (i >> 8) & 255,
                        i & 255);
    return address;
}

std::string DirectoryCsvRow(size_t i) {
    const uint32_t s = Scramble(i);
    // One record in five of the secondary kind; the listings of a region.
    const char* kind = i % 5 == 4 ? "secondary" : "primary";
    // About one row in seven moves to the paired listing: row 85 is in listing 2, or in 3 when
    // moved.
    const size_t listing = (i / kPerListing) ^ (s % 7 == 0 ? 1 : 0);
    char row[256];
    (void)std::snprintf(row, sizeof row,
                        "%s,site-%06zu,%s,,rack %u row %u building %u floor %u,%s,%s,%s,zone-%03u,"
                        "%u,%u,%u,%u,tag-%05u,\n",
                        kind, listing, s % 3 == 0 ? "edge-router" : "core-switch", s % 40, s % 12,
                        s % 9, s % 4, RecordKey(i).c_str(), RecordId(i).c_str(),
                        RecordAddress(i).c_str(), s % 32, 21u, s % 4, 1000 + s % 9000, s % 100000,
                        s % 5000);
    return row;
}

bool WriteDirectoryCsv(const std::string& path, size_t records, size_t& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    std::string text = DirectoryCsvHeader();
    bytes = 0;
    bool ok = true;
    for (size_t i = 0; i < records && ok; ++i) {
        text += DirectoryCsvRow(i);
        // Rows gather to about 1 MiB per write; the last row flushes the rest.
        if (text.size() > (1u << 20) || i + 1 == records) {
            ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
            bytes += text.size();
            text.clear();
        }
    }
    // fclose comes first in the test, so the file is closed even after a failed write, and an
    // error in its final flush counts too.
    return std::fclose(file) == 0 && ok;
}

}  // namespace tov::bench
