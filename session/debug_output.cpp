#include "session/debug_output.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif

namespace tov {

namespace {

bool IsControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

size_t EscapeControlBytes(const char* line, char* out, size_t capacity) {
    static const char kHex[] = "0123456789ABCDEF";
    if (out == nullptr || capacity == 0) return 0;
    size_t used = 0;
    // The line end stays as it is: LF, or CR LF.
    size_t length = 0;
    while (line != nullptr && line[length] != '\0') ++length;
    size_t bodyEnd = length;
    if (bodyEnd > 0 && line[bodyEnd - 1] == '\n') {
        --bodyEnd;
        if (bodyEnd > 0 && line[bodyEnd - 1] == '\r') --bodyEnd;
    }
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (i < bodyEnd && IsControlByte(c)) {
            if (used + 4 >= capacity) break;
            out[used++] = '\\';
            out[used++] = 'x';
            out[used++] = kHex[c >> 4];
            out[used++] = kHex[c & 0x0F];
        } else {
            if (used + 1 >= capacity) break;
            out[used++] = static_cast<char>(c);
        }
    }
    out[used] = '\0';
    return used;
}

#ifdef _WIN32

// The debugger output has no terminal behind it: lines go as received.
DebugOutput::DebugOutput() : m_enabled(true) {}

void DebugOutput::WriteLine(const char* line) const {
    if (m_enabled && line != nullptr) OutputDebugStringA(line);
}

#else

namespace {

bool DebugOutputWanted() {
    const char* value = std::getenv("TOV_DEBUG");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace

DebugOutput::DebugOutput() : m_enabled(DebugOutputWanted()) {}

void DebugOutput::WriteLine(const char* line) const {
    if (!m_enabled || line == nullptr) return;
    // Reply lines are at most 1023 bytes; each byte takes at most four.
    char escaped[4 * 1024 + 1];
    const size_t length = EscapeControlBytes(line, escaped, sizeof escaped);
    (void)std::fwrite(escaped, 1, length, stderr);
}

#endif

}  // namespace tov
