/*
 * Writes the process series as Prometheus text, reading /proc and the system limits anew at each
 * call and keeping nothing between calls. The helpers report failure as an empty list, 0 or -1,
 * and AppendProcessMetrics then skips the families that need the value, so a failed read does not
 * show up as a false number.
 */
#include "server/service/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace tov::server {
namespace {

void Family(std::string& out, const char* name, const char* type, const char* help, double value) {
    // 17 significant digits carry a double without loss, and keep byte counts of up to 17 digits
    // free of an exponent.
    char text[64];
    (void)std::snprintf(text, sizeof text, "%.17g", value);
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    out.append(name).append(" ").append(text).append("\n");
}

// The fields of /proc/self/stat after the command name (which may hold
// blanks and parentheses, so the text is read from the last ')').
std::vector<std::string> StatFields() {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A command named "a) b" gives "(a) b)": the first ')' would shift every later field.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// Seconds since the epoch at which the machine booted, 0 when unknown.
double BootTime() {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 6, "btime ") == 0) return std::strtod(line.c_str() + 6, nullptr);
    }
    return 0;
}

// -1 when the folder cannot be read.
int OpenDescriptors() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    // With 0, 1 and 2 open, the folder lists ".", "..", 0, 1, 2 and its own 3: four are counted
    // and 3 returned.
    int count = 0;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(folder);
    return count - 1;  // the folder's own descriptor
}

}  // namespace

void AppendProcessMetrics(std::string& out) {
    // From the third field on, numbered as proc(5) numbers them from 1.
    const std::vector<std::string> stat = StatFields();
    // The list starts at field 3, so field(14) is stat[11]. A number outside the list gives -1,
    // which the size checks below keep out of the output.
    const auto field = [&stat](size_t number) {
        return number >= 3 && number - 3 < stat.size()
                   ? std::strtod(stat[number - 3].c_str(), nullptr)
                   : -1.0;
    };
    const long ticks = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    // 22 entries are fields 3 to 24, enough for the highest one used here, the resident pages in
    // field 24.
    if (stat.size() >= 22 && ticks > 0) {
        Family(out, "process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.",
               (field(14) + field(15)) / static_cast<double>(ticks));
    }
    const int open = OpenDescriptors();
    if (open >= 0) {
        Family(out, "process_open_fds", "gauge", "Number of open file descriptors.", open);
    }
    rlimit limit{};
    // An unlimited number of descriptors has no figure to show, so the family is left out.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        Family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
               static_cast<double>(limit.rlim_cur));
    }
    if (stat.size() >= 22) {
        Family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
               field(23));
        if (page > 0) {
            Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                   field(24) * static_cast<double>(page));
        }
        // Field 22 counts clock ticks since boot: at 100 ticks a second, 250 ticks and a boot time
        // of 1000 give 1002.5.
        const double boot = BootTime();
        if (boot > 0 && ticks > 0) {
            Family(out, "process_start_time_seconds", "gauge",
                   "Start time of the process since unix epoch in seconds.",
                   boot + field(22) / static_cast<double>(ticks));
        }
    }
}

}  // namespace tov::server
