// Comparing settings words without regard to ASCII case.
#pragma once

#include <cstddef>
#include <cstring>

namespace tov {

// True when the `length` bytes at text spell word, ASCII letters in either case.
inline bool EqualsIgnoringCase(const char* text, size_t length, const char* word) {
    if (std::strlen(word) != length) return false;
    for (size_t i = 0; i < length; ++i) {
        char a = text[i];
        char b = word[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

}  // namespace tov
