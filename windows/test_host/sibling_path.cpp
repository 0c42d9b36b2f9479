/*
 * Builds the path in the caller's buffer: the module's own path is written first, then everything
 * after its last backslash is overwritten by the name and its terminating zero.
 */
#include "test_host/sibling_path.h"

#include <cstring>

namespace host {

bool SiblingPath(HMODULE module, const char* name, char* path, DWORD capacity) {
    const DWORD length = GetModuleFileNameA(module, path, capacity);
    if (length == 0 || length >= capacity) return false;
    char* slash = std::strrchr(path, '\\');
    char* fileName = slash != nullptr ? slash + 1 : path;
    const size_t nameSize = std::strlen(name) + 1;
    if (static_cast<size_t>(fileName - path) + nameSize > capacity) return false;
    std::memcpy(fileName, name, nameSize);
    return true;
}

}  // namespace host
