// Heap copies of text that their receiver owns and releases with free: the
// C runtime's _strdup on Windows, strdup elsewhere.
#pragma once

#include <cstring>

namespace tov {

inline char* DuplicateText(const char* text) {
#ifdef _WIN32
    return _strdup(text);
#else
    return strdup(text);
#endif
}

}  // namespace tov
