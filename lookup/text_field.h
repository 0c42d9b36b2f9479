// Copying a caller's text into a fixed-width field of a query record, with
// its NUL; a text that does not fit is refused, never cut, since a cut text
// would ask for a different entry.
#pragma once

#include <cstddef>
#include <cstring>

namespace tov {

// Length of text when it is at most maxLength characters, else maxLength + 1.
// Reads no more than maxLength + 1 bytes.
inline size_t BoundedLength(const char* text, size_t maxLength) {
    size_t length = 0;
    while (length <= maxLength && text[length] != '\0') ++length;
    return length;
}

// True when text with its NUL fits a field of Width bytes.
template <size_t Width>
bool FitsField(const char* text) {
    return text == nullptr || BoundedLength(text, Width - 1) < Width;
}

// Copies text with its NUL into field; false (field untouched) when it does
// not fit. A null text leaves the field as it is.
template <size_t Width>
bool CopyIntoField(char (&field)[Width], const char* text) {
    if (text == nullptr) return true;
    const size_t length = BoundedLength(text, Width - 1);
    if (length >= Width) return false;
    std::memcpy(field, text, length + 1);
    return true;
}

}  // namespace tov
