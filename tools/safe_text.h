// Text from the server as tovftp shows it. The server decides every byte of
// a record, so nothing it sends may reach a terminal as a control sequence:
// control bytes are written out as escapes in every output form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tov::tools {

// UTF-8 text passes; control characters (C0, DEL and C1, the last as their
// UTF-8 bytes) and bytes that are not UTF-8 become "\xHH".
std::string EscapeControls(std::string_view text);

// The columns a terminal gives UTF-8 text: 2 for wide East Asian characters
// and emoji, 0 for combining marks, 1 for the rest (an invalid byte too).
size_t DisplayWidth(std::string_view text);

// line without its final CR LF or LF.
std::string WithoutLineEnd(std::string_view line);

// A JSON string literal, quotes included: control characters as \u00XX,
// bytes that are not UTF-8 as U+FFFD.
std::string JsonString(std::string_view text);

}  // namespace tov::tools
