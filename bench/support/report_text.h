// Text for the benchmark reports: printf-style formatting into a string and
// a line naming the machine the figures were measured on.
#pragma once

#include <string>

namespace tov::bench {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Cores, CPU model and kernel, e.g. "15 cores (nproc), AMD EPYC, Linux 6.1 x86_64".
std::string MachineLine();

}  // namespace tov::bench
