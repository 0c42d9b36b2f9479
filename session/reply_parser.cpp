#include "session/reply_parser.h"

#include <climits>

namespace tov {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The white space that sscanf skips before a number.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One number of a 227 line, any number of digits; a value past 255 (which
// cannot be a byte) is kept as 256. Advances *p.
bool ReadNumber(const char** p, unsigned* value) {
    const char* q = *p;
    unsigned v = 0;
    while (IsDigit(*q)) {
        v = v * 10 + static_cast<unsigned>(*q++ - '0');
        if (v > 255) v = 256;
    }
    if (q == *p) return false;
    *p = q;
    *value = v;
    return true;
}

// Six numbers separated by commas, each comma followed by optional blanks,
// starting at p.
bool ReadSixNumbers(const char* p, unsigned* numbers) {
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (*p++ != ',') return false;
            while (IsBlank(*p)) ++p;
        }
        if (!ReadNumber(&p, &numbers[i])) return false;
    }
    return true;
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

bool OpensMultiLineReply(const char* head, size_t length) {
    return head != nullptr && length >= kReplyLineHeadSize && IsDigit(head[0]) &&
           IsDigit(head[1]) && IsDigit(head[2]) && head[3] == '-';
}

bool ClosesMultiLineReply(const char* head, size_t length, const char* opening) {
    return head != nullptr && opening != nullptr && length >= kReplyLineHeadSize &&
           head[0] == opening[0] && head[1] == opening[1] && head[2] == opening[2] &&
           head[3] == ' ';
}

// RFC 1123 4.1.2.6: servers word the 227 reply in many ways, so the six
// numbers are looked for anywhere in the line rather than after fixed text.
// The first six found are the ones the server meant: a value past 255 among
// them makes the reply unusable rather than a reason to look further on.
bool ParsePassivePort(const char* line, uint16_t* port) {
    if (line == nullptr) return false;
    for (const char* p = line; *p != '\0'; ++p) {
        if (!IsDigit(*p) || (p > line && IsDigit(p[-1]))) continue;
        unsigned numbers[6];
        if (!ReadSixNumbers(p, numbers)) continue;
        for (unsigned n : numbers) {
            if (n > 255) return false;
        }
        if (port != nullptr) *port = static_cast<uint16_t>(numbers[4] * 256 + numbers[5]);
        return true;
    }
    return false;
}

}  // namespace tov
