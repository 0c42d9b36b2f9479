// Formatting of the command lines the session sends.
#pragma once

#include <cstddef>
#include <cstdio>

namespace tov {

// Formats "<verb> <argument>\r\n" into buffer of `capacity` bytes; false when
// it would not fit.
inline bool FormatCommand(char* buffer, size_t capacity, const char* verb, const char* argument) {
    const int length = std::snprintf(buffer, capacity, "%s %s\r\n", verb, argument);
    return length > 0 && static_cast<size_t>(length) < capacity;
}

}  // namespace tov
