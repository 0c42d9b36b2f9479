// What a RETR line asks, in words, for tovftp -v: the base64 argument is
// decoded back into its request, so a technician reads the kind, the fields
// asked with their values, the start and the count instead of 848
// characters of base64.
#pragma once

#include <optional>
#include <string>

namespace tov::tools {

// "RETR query: kind primary (0x0502), id24 "gw-01", key32 "alpha", start 0,
// count 1" for a RETR line that carries a request; nothing for any other line.
std::optional<std::string> DescribeQueryLine(const std::string& line);

}  // namespace tov::tools
