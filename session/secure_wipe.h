// Overwriting memory that held a secret before it is released or reused.
// The writes go through a volatile pointer, so the compiler cannot drop them
// as dead stores.
#pragma once

#include <cstddef>

namespace tov {

inline void SecureWipe(void* bytes, size_t size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
    for (size_t i = 0; i < size; ++i) p[i] = 0;
}

}  // namespace tov
