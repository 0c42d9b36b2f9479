/*
 * Builds report strings: Format prints into a fixed buffer, and MachineLine uses it to join what
 * sysconf, uname and /proc/cpuinfo say.
 */
#include "bench/support/report_text.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>

namespace tov::bench {

std::string Format(const char* format, ...) {
    // Longer results are cut to 2047 characters.
    char buffer[2048];
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start just above
    (void)std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

std::string MachineLine() {
    utsname u{};
    uname(&u);
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // Matches only at the line's start. The first processor's model stands for them all;
        // without such a line the text stays "unknown CPU".
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    return Format("%ld cores (nproc), %s, Linux %s %s", sysconf(_SC_NPROCESSORS_ONLN),
                  model.c_str(), u.release, u.machine);
}

}  // namespace tov::bench
