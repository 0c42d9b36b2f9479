#include "bench/support/process_probe.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tov::bench {
namespace {

long CountEntries(const std::string& directory) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

}  // namespace

bool ReadProcessUsage(pid_t pid, ProcessUsage* usage) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream statFile(base + "/stat");
    std::string stat;
    if (!std::getline(statFile, stat)) return false;
    // Fields after the command name, which is in parentheses and may hold spaces.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // Field 3 (state) is the first here; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::atol(field.c_str());
        if (index == 15) stime = std::atol(field.c_str());
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    usage->cpuMicroseconds = (utime + stime) * (1'000'000L / (ticks > 0 ? ticks : 100));

    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        long value = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %ld", &value) == 1) usage->rssKiB = value;
        if (std::sscanf(line.c_str(), "VmHWM: %ld", &value) == 1) usage->peakRssKiB = value;
        if (std::sscanf(line.c_str(), "Threads: %ld", &value) == 1) usage->threads = value;
    }
    usage->openFiles = CountEntries(base + "/fd");
    return true;
}

TimeWaitCount CountTimeWait(uint32_t serverAddress) {
    TimeWaitCount count;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the heading
    constexpr unsigned kTimeWait = 6;
    while (std::getline(tcp, line)) {
        unsigned local = 0;
        unsigned localPort = 0;
        unsigned remote = 0;
        unsigned remotePort = 0;
        unsigned state = 0;
        // The addresses are the kernel's 32-bit words in hexadecimal, which on
        // this host's byte order equal the network-order value in memory.
        if (std::sscanf(line.c_str(), " %*d: %8x:%4x %8x:%4x %2x", &local, &localPort, &remote,
                        &remotePort, &state) != 5 ||
            state != kTimeWait) {
            continue;
        }
        ++count.total;
        if (local == serverAddress) ++count.serverSide;
    }
    return count;
}

long RaiseDescriptorLimit(long want) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= static_cast<rlim_t>(want)) return static_cast<long>(limit.rlim_cur);
    rlimit raised = limit;
    raised.rlim_cur = static_cast<rlim_t>(want);
    if (raised.rlim_max < raised.rlim_cur) raised.rlim_max = raised.rlim_cur;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        // Without the right to raise the hard limit, take what it allows.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

}  // namespace tov::bench
