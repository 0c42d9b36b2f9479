#include "session/reply_parser.h"

#include <climits>

namespace tov {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The white space that sscanf skips before a number.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One number of a 227 line: one to three digits, 0..255. Advances *p.
bool ReadByteNumber(const char** p, unsigned* value) {
    const char* q = *p;
    unsigned v = 0;
    int digits = 0;
    while (IsDigit(*q)) {
        if (++digits > 3) return false;
        v = v * 10 + static_cast<unsigned>(*q++ - '0');
    }
    if (digits == 0 || v > 255) return false;
    *p = q;
    *value = v;
    return true;
}

// Six numbers separated by commas starting at p, the last not followed by
// a further digit.
bool ReadSixNumbers(const char* p, unsigned* numbers) {
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && *p++ != ',') return false;
        if (!ReadByteNumber(&p, &numbers[i])) return false;
    }
    return !IsDigit(*p);
}

}  // namespace

bool ParseReplyCode(const char* line, int* code) {
    if (line == nullptr) return false;
    const char* p = line;
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!IsDigit(*p)) return false;
    // A number too large for an int saturates instead of overflowing.
    long long magnitude = 0;
    for (; IsDigit(*p); ++p) {
        if (magnitude <= INT_MAX) magnitude = magnitude * 10 + (*p - '0');
    }
    long long value = negative ? -magnitude : magnitude;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    if (code != nullptr) *code = static_cast<int>(value);
    return true;
}

bool IsContinuationLine(const char* line) {
    if (line == nullptr) return false;
    for (int i = 0; i < 3; ++i) {
        if (line[i] == '\0') return false;
    }
    return line[3] == '-';
}

bool IsContinuationLine(const char* line, size_t length) {
    return line != nullptr && length >= 4 && line[3] == '-';
}

// RFC 1123 4.1.2.6: servers word the 227 reply in many ways, so the six
// numbers are looked for anywhere in the line rather than after fixed text.
bool ParsePassivePort(const char* line, uint16_t* port) {
    if (line == nullptr) return false;
    for (const char* p = line; *p != '\0'; ++p) {
        if (!IsDigit(*p) || (p > line && IsDigit(p[-1]))) continue;
        unsigned numbers[6];
        if (ReadSixNumbers(p, numbers)) {
            if (port != nullptr) *port = static_cast<uint16_t>(numbers[4] * 256 + numbers[5]);
            return true;
        }
    }
    return false;
}

}  // namespace tov
