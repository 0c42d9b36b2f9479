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

// The first bytes of a line that decide where a reply ends.
inline constexpr size_t kReplyLineHeadSize = 4;

// RFC 959 4.2: a first line "ddd-" (three digits and a hyphen) opens a
// multi-line reply that only a line "ddd " with the same three digits ends;
// the lines between may hold any text. `head` holds the first `length` bytes
// of the line (at most kReplyLineHeadSize), NUL bytes from the server
// included.
bool OpensMultiLineReply(const char* head, size_t length);
// True when a line with this head ends the multi-line reply that the line
// with head `opening` opened.
bool ClosesMultiLineReply(const char* head, size_t length, const char* opening);

// Finds the six comma-separated numbers of a 227 reply line in any wording
// (RFC 1123 4.1.2.6), blanks allowed after each comma, and yields the data
// port p1 * 256 + p2. False when there are none, or when one of the first
// six found exceeds 255: such a reply names no usable port.
bool ParsePassivePort(const char* line, uint16_t* port);

}  // namespace tov
