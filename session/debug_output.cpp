#include "session/debug_output.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif

namespace tov {

#ifdef _WIN32

void WriteDebugLine(const char* line) {
    if (line != nullptr) OutputDebugStringA(line);
}

#else

namespace {

// Read on every line, so that a host can switch it on while it runs.
bool DebugOutputWanted() {
    const char* value = std::getenv("TOV_DEBUG");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace

void WriteDebugLine(const char* line) {
    if (line == nullptr || !DebugOutputWanted()) return;
    (void)std::fputs(line, stderr);
}

#endif

}  // namespace tov
