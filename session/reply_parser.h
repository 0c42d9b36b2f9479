// Pure parsing of FTP control-connection text: reply lines and the 227 line.
// No sockets here, so the rules are tested by tables and fuzzed directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tov {

// The number at the start of a reply line, as sscanf("%d") would read it
// (optional white space, optional sign, digits). False when there is none.
bool ParseReplyCode(const char* line, int* code);

// A line whose fourth character is '-' is followed by another line of the
// same reply; any other line ends it.
bool IsContinuationLine(const char* line);
// The same for a line of `length` stored bytes, which may hold NUL bytes from
// the server: only the fourth byte decides.
bool IsContinuationLine(const char* line, size_t length);

// Finds the six comma-separated numbers of a 227 reply line in any wording
// (RFC 1123 4.1.2.6), each 0..255, and yields the data port p1 * 256 + p2.
bool ParsePassivePort(const char* line, uint16_t* port);

}  // namespace tov
