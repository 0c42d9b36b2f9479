// System calls of a client process, counted with strace -f -c. A lookup's
// share is the difference between two bounded runs of different lengths, so
// process start-up and exit cancel out.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tov::bench {

using SyscallCounts = std::map<std::string, long>;

// Runs command under strace; false when strace or the command failed.
bool CountSyscalls(const std::vector<std::string>& command, SyscallCounts* counts);

long TotalCalls(const SyscallCounts& counts);

}  // namespace tov::bench
