// The sample directory that `tovdird --demo` serves: ids and keys with an
// address under both kinds, one under the secondary kind only, a group of 45
// primary and 3 secondary records that needs several pages, and a group held
// under the secondary kind only.
#pragma once

#include <vector>

#include "server/records/record_csv.h"

namespace tov::server {

std::vector<KindedRecord> DemoRecords();

}  // namespace tov::server
