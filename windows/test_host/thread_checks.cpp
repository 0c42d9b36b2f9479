// Many host threads calling both exports at once against the directory
// server's sample directory, every answer checked.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "test_host/host_checks.h"
#include "test_host/host_exports.h"

namespace host {
namespace {

constexpr int kThreads = 16;
constexpr int kRoundsPerThread = 16;
// Must match the calls that Round makes when nothing goes wrong: 16 threads * 16 rounds * 5 calls
// = 1280 is the total checked at the end. A failing round returns early and may count fewer.
constexpr int kCallsPerRound = 5;

// A text field read bounded by its width, as a host reads it.
template <size_t Width>
bool FieldIs(const char (&field)[Width], const char* text) {
    // A field filled to its full width carries no terminating zero. The length == Width test comes
    // first, so field[length] is read only when it lies inside the field; a shorter text must be
    // followed by a zero there.
    const size_t length = std::strlen(text);
    return length <= Width && std::strncmp(field, text, Width) == 0 &&
           (length == Width || field[length] == '\0');
}

// One per thread, so no lock is needed: CheckManyThreads fills in the pointers before creating the
// thread, and reads the counters only after the started threads have ended.
struct Caller {
    const Exports* exports = nullptr;
    const char* server = nullptr;
    HANDLE start = nullptr;  // set once every thread is ready
    int calls = 0;
    int wrongRounds = 0;
    // Points to a string literal, so it outlives the thread that set it.
    const char* firstProblem = nullptr;
    GroupEntry entries[64];

    // The first thing that went wrong in a round, or null.
    const char* Round() {
        char address[25];
        ++calls;
        if (exports->getAddress(server, "gw-01", "alpha", address) != TOV_RESULT_OK ||
            std::strcmp(address, "192.0.2.10") != 0) {
            return "gw-01: primary address";
        }
        ++calls;
        if (exports->getAddress(server, "vault-2", "beta", address) != TOV_RESULT_OK ||
            std::strcmp(address, "198.51.100.20") != 0) {
            return "vault-2: secondary address";
        }
        // A known byte, so that a call writing into the buffer despite its failure shows.
        std::memset(address, 0x5A, sizeof address);
        ++calls;
        if (exports->getAddress(server, "nobody", "none", address) != TOV_RESULT_FAILED ||
            address[0] != 0x5A) {
            return "nobody: result 2 with the buffer untouched";
        }
        // A value no good answer gives, so a call that leaves count alone cannot pass.
        int count = -1;
        ++calls;
        if (exports->getGroupList(server, "lab", &count, entries) != TOV_RESULT_OK || count != 48) {
            return "lab: 48 entries";
        }
        // Entries 44 and 45 straddle the change from numbered names to spare ones, and 47 is the
        // last of the 48.
        if (!FieldIs(entries[0].Id24, "LAB-01") || !FieldIs(entries[44].Id24, "LAB-45") ||
            !FieldIs(entries[45].Id24, "LAB-SPARE-1") ||
            !FieldIs(entries[47].Address, "10.21.0.3")) {
            return "lab: entries out of order or wrong";
        }
        // Still 48 from the listing above, so it is reset.
        count = -1;
        ++calls;
        if (exports->getGroupList(server, "backup", &count, entries) != TOV_RESULT_OK ||
            count != 2 || !FieldIs(entries[0].Name, "backup")) {
            return "backup: 2 secondary entries";
        }
        return nullptr;
    }
};

DWORD WINAPI CallerThread(LPVOID context) {
    Caller& caller = *static_cast<Caller*>(context);
    WaitForSingleObject(caller.start, INFINITE);
    for (int round = 0; round < kRoundsPerThread; ++round) {
        const char* problem = caller.Round();
        if (problem != nullptr) {
            ++caller.wrongRounds;
            if (caller.firstProblem == nullptr) caller.firstProblem = problem;
        }
    }
    return 0;
}

}  // namespace

void CheckManyThreads(const Exports& exports, const char* server) {
    std::printf("%d threads calling both exports at once\n", kThreads);
    if (!HOST_CHECK(exports.getAddress != nullptr && exports.getGroupList != nullptr)) return;
    // Static, so that threads still running after a timed-out wait do not write into a stack frame
    // that is gone.
    static Caller callers[kThreads];
    HANDLE threads[kThreads] = {};
    // Manual reset, not yet signalled: one SetEvent lets every waiting thread go and later
    // arrivals pass; an auto-reset event would release a single thread.
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!HOST_CHECK(start != nullptr)) return;
    int started = 0;
    for (Caller& caller : callers) {
        caller.exports = &exports;
        caller.server = server;
        caller.start = start;
        threads[started] = CreateThread(nullptr, 0, CallerThread, &caller, 0, nullptr);
        // Threads made before a failure are still released and waited for; the count check at the
        // end reports the shortfall.
        if (!HOST_CHECK(threads[started] != nullptr)) break;
        ++started;
    }
    const ULONGLONG begin = GetTickCount64();
    SetEvent(start);
    // Bounded: every call has its own time limits, so this is far more than enough.
    constexpr DWORD kWaitMilliseconds = 240 * 1000;
    if (!HOST_CHECK(WaitForMultipleObjects(static_cast<DWORD>(started), threads, TRUE,
                                           kWaitMilliseconds) == WAIT_OBJECT_0)) {
        return;  // the threads still run: their results cannot be read
    }
    const ULONGLONG elapsed = GetTickCount64() - begin;
    int calls = 0;
    int wrong = 0;
    for (int i = 0; i < started; ++i) {
        CloseHandle(threads[i]);
        calls += callers[i].calls;
        wrong += callers[i].wrongRounds;
        if (callers[i].firstProblem != nullptr) {
            std::printf("thread %d: %d rounds wrong, first: %s\n", i, callers[i].wrongRounds,
                        callers[i].firstProblem);
        }
    }
    CloseHandle(start);
    std::printf("%d calls on %d threads in %llu ms\n", calls, started,
                static_cast<unsigned long long>(elapsed));
    HOST_CHECK_EQ(started, kThreads);
    HOST_CHECK_EQ(calls, kThreads * kRoundsPerThread * kCallsPerRound);
    HOST_CHECK_EQ(wrong, 0);
}

}  // namespace host
