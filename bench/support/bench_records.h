// What the benchmark server holds: records made from their index, so that
// any page of any listing costs the same to produce whatever its offset.
#pragma once

#include <cstdint>

#include "query/query_formats.h"

namespace tov::bench {

// The address every address lookup finds under the primary kind.
inline constexpr const char* kBenchAddress = "10.20.30.40";

// How many records the server holds for a query of `kind`:
//  - a name of the form "P+S" (for instance "45+3"): P records of the
//    primary kind and S of the secondary kind;
//  - no name but an id or a key: one record of the primary kind, none of
//    the secondary kind (an address lookup that finds its address at once);
//  - anything else: none.
int32_t RecordsHeld(uint32_t kind, const DirRecord& query);

// Fills `out` with record `index` of the records held for `query`.
void MakeRecord(uint32_t kind, const DirRecord& query, int32_t index, DirRecord& out);

}  // namespace tov::bench
