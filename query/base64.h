// Base64 (RFC 4648 section 4, standard alphabet, "=" padding, no line breaks).
#pragma once

#include <cstdint>

namespace tov {

// Characters needed for len bytes: 4 * ceil(len / 3).
constexpr int32_t Base64EncodedLength(int32_t len) { return ((len + 2) / 3) * 4; }

// Writes the text of data to out and returns its length; writes no NUL.
// Returns 0 and leaves out untouched when len <= 0 or capacity is too small.
int32_t Base64Encode(const uint8_t* data, int32_t len, char* out, int32_t capacity);

}  // namespace tov
