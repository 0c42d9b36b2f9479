/*
 * Reads pinned key hashes from setting text, tests a hash against them and renders a hash as text.
 * ParseTlsPins splits and trims the list, and DecodePin writes each item straight into the next
 * free slot of the settings. The count rises only after an item has decoded whole, so
 * MatchesTlsPin compares complete pins only. Parsing and formatting share one alphabet, so text
 * from FormatTlsPin parses back to the same bytes.
 */
#include "session/tls_pin.h"

#include <cstring>

namespace tov {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 32 bytes: ten groups of three, then two bytes and one '='.
constexpr size_t kPinTextLength = 44;

int SextetOf(char c) {
    // strchr also finds the terminator of the alphabet, so a NUL character would otherwise come
    // back as 64, which is no sextet.
    const char* found = c == '\0' ? nullptr : std::strchr(kAlphabet, c);
    return found == nullptr ? -1 : static_cast<int>(found - kAlphabet);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Decodes exactly one 44-character pin; the unused low bits of the last
// sextet must be zero, so every pin has one spelling.
bool DecodePin(const char* text, size_t length, uint8_t* out) {
    if (length != kPinTextLength || text[43] != '=') return false;
    uint32_t bits = 0;
    int held = 0;
    size_t written = 0;
    for (size_t i = 0; i < kPinTextLength - 1; ++i) {
        const int sextet = SextetOf(text[i]);
        if (sextet < 0) return false;
        bits = (bits << 6) | static_cast<uint32_t>(sextet);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out[written++] = static_cast<uint8_t>(bits >> held);
            // Drops the bits just written. The 43 sextets carry 258 bits: 32 bytes, and two bits
            // left over for the final check.
            bits &= (1u << held) - 1;
        }
    }
    return written == kTlsPinSize && bits == 0;
}

}  // namespace

bool ParseTlsPins(const char* text, size_t length, TlsSettings& settings) {
    settings.pinCount = 0;
    if (text == nullptr) return false;
    size_t begin = 0;
    while (begin < length && IsBlank(text[begin])) ++begin;
    if (begin == length) return true;  // no pin
    // The bound includes length so that a trailing comma yields one last, empty item, which
    // DecodePin refuses.
    for (size_t start = 0; start <= length;) {
        size_t end = start;
        while (end < length && text[end] != ',') ++end;
        size_t itemBegin = start;
        size_t itemEnd = end;
        while (itemBegin < itemEnd && IsBlank(text[itemBegin])) ++itemBegin;
        while (itemEnd > itemBegin && IsBlank(text[itemEnd - 1])) --itemEnd;
        // The count is tested first because it is also the index of the slot DecodePin writes to.
        if (settings.pinCount == kMaxTlsPins ||
            !DecodePin(text + itemBegin, itemEnd - itemBegin, settings.pins[settings.pinCount])) {
            settings.pinCount = 0;
            return false;
        }
        ++settings.pinCount;
        start = end + 1;
    }
    return true;
}

bool MatchesTlsPin(const TlsSettings& settings, const uint8_t* hash) {
    for (size_t i = 0; i < settings.pinCount && i < kMaxTlsPins; ++i) {
        if (std::memcmp(settings.pins[i], hash, kTlsPinSize) == 0) return true;
    }
    return false;
}

void FormatTlsPin(const uint8_t* hash, char (&out)[kTlsPinTextSize]) {
    size_t written = 0;
    for (size_t i = 0; i < kTlsPinSize; i += 3) {
        const size_t left = kTlsPinSize - i;
        // In the last round i is 30 and two bytes are left, which gives three characters and one
        // '='.
        const uint32_t group = (uint32_t{hash[i]} << 16) |
                               (left > 1 ? uint32_t{hash[i + 1]} << 8 : 0) |
                               (left > 2 ? uint32_t{hash[i + 2]} : 0);
        out[written++] = kAlphabet[(group >> 18) & 63];
        out[written++] = kAlphabet[(group >> 12) & 63];
        out[written++] = left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        out[written++] = left > 2 ? kAlphabet[group & 63] : '=';
    }
    out[written] = '\0';
}

}  // namespace tov
