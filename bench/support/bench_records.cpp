/*
 * Computes the benchmark directory's records instead of storing them: the query says how many
 * exist, and each record is built from the query and its index. RecordsHeld gives the size for a
 * kind, and MakeRecord then fills one position without checking it, so the caller keeps the index
 * below that size.
 */
#include "bench/support/bench_records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tov::bench {
namespace {

// Upper bound on a listing, so that a mistyped name cannot ask for billions.
constexpr long kMaxListing = 10'000'000;

// Parses "P+S"; false for any other name.
bool ParseListingName(const char* name, size_t width, long* primary, long* secondary) {
    // The name may fill its field without a terminator; the zeroed extra byte ends the copy.
    // "45+3" gives 45 and 3, while "45", "+3" and "45+3x" are refused.
    char text[69] = {};
    std::memcpy(text, name, width < 68 ? width : 68);
    char* end = nullptr;
    long p = std::strtol(text, &end, 10);
    if (end == text || *end != '+') return false;
    const char* second = end + 1;
    long s = std::strtol(second, &end, 10);
    if (end == second || *end != '\0') return false;
    // The bound also lets RecordsHeld narrow the counts to int32_t without loss.
    if (p < 0 || s < 0 || p > kMaxListing || s > kMaxListing) return false;
    *primary = p;
    *secondary = s;
    return true;
}

// Zero-fills the field and cuts the text at width - 1 bytes, so a terminator remains; width must
// be at least 1.
void CopyText(char* field, size_t width, const char* text) {
    std::memset(field, 0, width);
    const size_t length = strnlen(text, width - 1);
    std::memcpy(field, text, length);
}

}  // namespace

int32_t RecordsHeld(uint32_t kind, const DirRecord& query) {
    long primary = 0;
    long secondary = 0;
    if (query.Name[0] != '\0') {
        if (!ParseListingName(query.Name, sizeof query.Name, &primary, &secondary)) return 0;
    } else if (query.Id24[0] != '\0' || query.Key32[0] != '\0') {
        primary = 1;
    }
    return static_cast<int32_t>(kind == QK_PRIMARY     ? primary
                                : kind == QK_SECONDARY ? secondary
                                                       : 0);
}

void MakeRecord(uint32_t kind, const DirRecord& query, int32_t index, DirRecord& out) {
    std::memset(&out, 0, sizeof out);
    char text[64];
    if (query.Name[0] != '\0') {
        std::memcpy(out.Name, query.Name, sizeof out.Name);
        (void)std::snprintf(text, sizeof text, "id-%c%d", kind == QK_PRIMARY ? 'p' : 's', index);
        CopyText(out.Id24, sizeof out.Id24, text);
        (void)std::snprintf(text, sizeof text, "10.%d.%d.%d", (index >> 16) & 255,
                            (index >> 8) & 255, index & 255);
        CopyText(out.Address, sizeof out.Address, text);
    } else {
        std::memcpy(out.Id24, query.Id24, sizeof out.Id24);
        CopyText(out.Address, sizeof out.Address, kBenchAddress);
    }
    std::memcpy(out.Key32, query.Key32, sizeof out.Key32);
    CopyText(out.Text16A, sizeof out.Text16A, "bench");
    CopyText(out.Text256, sizeof out.Text256, "a record of the benchmark directory");
    out.Word1 = 1;
    out.Value32 = index;
}

}  // namespace tov::bench
