// Plain assertions for the Windows test host: every check is counted and
// every failure is printed with its place, and the host ends with one line
// "N passed, N failed".
#pragma once

#include <cstddef>

namespace host {

// Records one check; prints a failure with the text that describes it.
bool Check(bool ok, const char* file, int line, const char* what);
// Records one comparison of two texts (null counts as different from any text).
bool CheckText(const char* got, const char* want, const char* file, int line, const char* what);
// Records one comparison of two integers.
bool CheckNumber(long long got, long long want, const char* file, int line, const char* what);

int PassedCount();
int FailedCount();

}  // namespace host

#define HOST_CHECK(condition) ::host::Check((condition), __FILE__, __LINE__, #condition)
#define HOST_CHECK_TEXT(got, want) ::host::CheckText((got), (want), __FILE__, __LINE__, #got)
#define HOST_CHECK_EQ(got, want)                                                             \
    ::host::CheckNumber(static_cast<long long>(got), static_cast<long long>(want), __FILE__, \
                        __LINE__, #got " == " #want)
