// What the kernel says about a running process and about the sockets of the
// network namespace this process is in: CPU time, resident memory, threads,
// TIME_WAIT sockets. Read from /proc, so any server can be measured alike.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace tov::bench {

struct ProcessUsage {
    long cpuMicroseconds = -1;  // user + system time so far
    long rssKiB = -1;           // resident set now
    long peakRssKiB = -1;       // highest resident set so far
    long threads = -1;
    long openFiles = -1;
};

// False when the process is gone.
bool ReadProcessUsage(pid_t pid, ProcessUsage* usage);

struct TimeWaitCount {
    long total = 0;
    // Those whose local address is the server's, i.e. held by the server side.
    long serverSide = 0;
};

// TIME_WAIT sockets over IPv4 in this network namespace; serverAddress in
// network byte order.
TimeWaitCount CountTimeWait(uint32_t serverAddress);

// Raises this process's descriptor limit (soft and hard) to at least `want`;
// children started afterwards inherit it. The limit reached.
long RaiseDescriptorLimit(long want);

}  // namespace tov::bench
