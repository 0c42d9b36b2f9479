// The three ways tovftp prints a group listing: an aligned table for people,
// CSV and JSON for programs. Pure, so the formats are tested directly.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "DllTovFtpCtrl.h"

namespace tov::tools {

enum class ListingFormat { Table, Csv, Json };

// The text of a fixed-width field: its bytes up to the first NUL, or all of
// them when it holds none.
std::string FieldText(const char* field, size_t width);

void WriteListing(std::ostream& out, const std::vector<GroupEntry>& entries, ListingFormat format);

}  // namespace tov::tools
