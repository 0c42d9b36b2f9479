// Base64 (RFC 4648 section 4, standard alphabet, "=" padding, no line breaks).
// Only the encoder: the protocol carries base64 text towards the server alone.
#pragma once

#include <cstdint>

namespace tov {

// Characters needed for len bytes: 4 * ceil(len / 3); 0 for len <= 0.
constexpr int64_t Base64EncodedLength(int64_t len) { return len <= 0 ? 0 : ((len + 2) / 3) * 4; }

// Writes the text of data to out and returns its length; writes no NUL.
// Returns 0 and leaves out untouched when len <= 0 or capacity is too small.
int32_t Base64Encode(const uint8_t* data, int32_t len, char* out, int32_t capacity);

}  // namespace tov
