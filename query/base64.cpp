/*
 * Turns each 3 bytes into 4 characters of 6 bits, then pads a rest of 1 or 2 bytes with "=". The
 * size is checked once before the first write, so the loop needs no further bounds test.
 */
#include "query/base64.h"

namespace tov {
namespace {

constexpr char kAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

int32_t Base64Encode(const uint8_t* data, int32_t len, char* out, int32_t capacity) {
    // Computed in 64 bits so that no length near the top of the range wraps.
    const int64_t needed = Base64EncodedLength(len);
    if (len <= 0 || capacity < needed) return 0;

    int32_t in = 0;
    int32_t written = 0;
    // Written as a subtraction because in + 3 could overflow for a len near the top of the range.
    for (; len - in >= 3; in += 3) {
        const uint32_t group =
            (uint32_t{data[in]} << 16) | (uint32_t{data[in + 1]} << 8) | uint32_t{data[in + 2]};
        out[written++] = kAlphabet[(group >> 18) & 0x3F];
        out[written++] = kAlphabet[(group >> 12) & 0x3F];
        out[written++] = kAlphabet[(group >> 6) & 0x3F];
        out[written++] = kAlphabet[group & 0x3F];
    }
    const int32_t rest = len - in;
    if (rest == 1) {
        // The missing bytes count as zero bits: 0x4D alone gives the values 19 and 16, so "TQ==".
        const uint32_t group = uint32_t{data[in]} << 16;
        out[written++] = kAlphabet[(group >> 18) & 0x3F];
        out[written++] = kAlphabet[(group >> 12) & 0x3F];
        out[written++] = '=';
        out[written++] = '=';
    } else if (rest == 2) {
        const uint32_t group = (uint32_t{data[in]} << 16) | (uint32_t{data[in + 1]} << 8);
        out[written++] = kAlphabet[(group >> 18) & 0x3F];
        out[written++] = kAlphabet[(group >> 12) & 0x3F];
        out[written++] = kAlphabet[(group >> 6) & 0x3F];
        out[written++] = '=';
    }
    return written;
}

}  // namespace tov
