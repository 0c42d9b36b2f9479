#include "session/deadline.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace tov {

#ifdef _WIN32
// GetTickCount64: milliseconds since start-up, unaffected by clock changes.
int64_t MonotonicMilliseconds() { return static_cast<int64_t>(GetTickCount64()); }
#else
int64_t MonotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
#endif

}  // namespace tov
