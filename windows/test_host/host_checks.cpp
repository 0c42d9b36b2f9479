/*
 * Prints each failed check and tallies every result through Record, which hands the verdict back
 * so that a caller can stop when a later step depends on it.
 */
#include "test_host/host_checks.h"

#include <cstdio>
#include <cstring>

namespace host {
namespace {

// Plain integers without a lock: record checks from one thread at a time.
int g_passed = 0;
int g_failed = 0;

bool Record(bool ok) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
    }
    return ok;
}

}  // namespace

bool Check(bool ok, const char* file, int line, const char* what) {
    if (!ok) std::printf("FAILED %s:%d: %s\n", file, line, what);
    return Record(ok);
}

bool CheckText(const char* got, const char* want, const char* file, int line, const char* what) {
    // Null is ruled out before strcmp, which must not receive it; two nulls therefore fail too.
    const bool ok = got != nullptr && want != nullptr && std::strcmp(got, want) == 0;
    if (!ok) {
        std::printf("FAILED %s:%d: %s is \"%s\", want \"%s\"\n", file, line, what,
                    got != nullptr ? got : "(null)", want != nullptr ? want : "(null)");
    }
    return Record(ok);
}

bool CheckNumber(long long got, long long want, const char* file, int line, const char* what) {
    const bool ok = got == want;
    if (!ok) std::printf("FAILED %s:%d: %s: got %lld, want %lld\n", file, line, what, got, want);
    return Record(ok);
}

int PassedCount() { return g_passed; }
int FailedCount() { return g_failed; }

}  // namespace host
