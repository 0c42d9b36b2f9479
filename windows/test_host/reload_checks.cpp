// Many rounds of LoadLibrary, a call and FreeLibrary in one process, as a
// host that loads the library only while it needs it does: every load starts
// Windows Sockets again and every unload releases it, and neither the
// process's handles nor its memory grow from round to round.
#include <windows.h>

#include <psapi.h>

#include <cstdio>
#include <cstring>

#include "test_host/host_checks.h"
#include "test_host/host_exports.h"

namespace host {
namespace {

constexpr int kRounds = 1000;
// Rounds before the first measurement: the system's own one-time
// allocations (loader, sockets layer, C runtime) are made in the first ones.
constexpr int kWarmUpRounds = 20;
// Slack for the heap's own rounding and page reuse: far less than what one
// kilobyte lost in each of the rounds would add.
constexpr SIZE_T kMemorySlackBytes = SIZE_T{256} * 1024;

// Handle values are multiples of 4; a process of this size uses only low ones.
constexpr ULONG_PTR kHighestHandleProbed = 0x10000;

struct Usage {
    DWORD handleCount = 0;  // as the system reports it
    DWORD handlesOpen = 0;  // counted one by one, where the system reports none
    SIZE_T workingSet = 0;
    SIZE_T committed = 0;  // the process's private memory
};

DWORD CountOpenHandles() {
    DWORD open = 0;
    for (ULONG_PTR value = 4; value < kHighestHandleProbed; value += 4) {
        DWORD flags = 0;
        // NOLINTNEXTLINE(performance-no-int-to-ptr): handles are small integers
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++open;
    }
    return open;
}

bool Measure(Usage& usage) {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessHandleCount(GetCurrentProcess(), &usage.handleCount) ||
        !GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        return false;
    }
    usage.handlesOpen = CountOpenHandles();
    usage.workingSet = counters.WorkingSetSize;
    usage.committed = counters.PagefileUsage;
    return true;
}

unsigned long KiB(SIZE_T bytes) { return static_cast<unsigned long>(bytes / 1024); }

// One round; the first thing that went wrong, or null.
const char* Round(const char* dllPath, const char* server) {
    HMODULE dll = LoadLibraryA(dllPath);
    if (dll == nullptr) return "LoadLibrary failed";
    const char* problem = nullptr;
    auto getAddress = reinterpret_cast<GetAddressFn>(
        reinterpret_cast<void*>(GetProcAddress(dll, "TOVGetAddress")));
    char address[32] = {};
    if (ProbeSocketLayer() != SocketLayerState::Started) {
        problem = "the load did not start Windows Sockets";
    } else if (getAddress == nullptr) {
        problem = "TOVGetAddress not found";
    } else if (getAddress(server, "gw-01", "alpha", address) != TOV_RESULT_OK ||
               std::strcmp(address, "192.0.2.10") != 0) {
        problem = "the lookup failed";
    }
    if (!FreeLibrary(dll)) return "FreeLibrary failed";
    if (problem == nullptr && GetModuleHandleA("DllTovFtpCtrl.dll") != nullptr) {
        problem = "the DLL stayed loaded";
    }
    if (problem == nullptr && ProbeSocketLayer() != SocketLayerState::NotStarted) {
        problem = "the unload did not release Windows Sockets";
    }
    return problem;
}

int RunRounds(int rounds, const char* dllPath, const char* server) {
    int wrong = 0;
    for (int i = 0; i < rounds; ++i) {
        const char* problem = Round(dllPath, server);
        if (problem != nullptr && ++wrong <= 5) std::printf("round %d: %s\n", i, problem);
    }
    return wrong;
}

}  // namespace

void CheckRepeatedLoading(const char* dllPath, const char* server) {
    std::printf("%d rounds of LoadLibrary, a call and FreeLibrary\n", kRounds);
    HOST_CHECK(GetModuleHandleA("DllTovFtpCtrl.dll") == nullptr);
    int wrong = RunRounds(kWarmUpRounds, dllPath, server);
    Usage before;
    if (!HOST_CHECK(Measure(before))) return;
    const ULONGLONG begin = GetTickCount64();
    wrong += RunRounds(kRounds, dllPath, server);
    const ULONGLONG elapsed = GetTickCount64() - begin;
    Usage after;
    if (!HOST_CHECK(Measure(after))) return;
    std::printf(
        "%d rounds in %llu ms; handles %lu -> %lu (counted %lu -> %lu); "
        "working set %lu -> %lu KiB; private %lu -> %lu KiB\n",
        kRounds, static_cast<unsigned long long>(elapsed), before.handleCount, after.handleCount,
        before.handlesOpen, after.handlesOpen, KiB(before.workingSet), KiB(after.workingSet),
        KiB(before.committed), KiB(after.committed));
    HOST_CHECK_EQ(wrong, 0);
    HOST_CHECK(after.handleCount <= before.handleCount);
    HOST_CHECK(after.handlesOpen <= before.handlesOpen);
    HOST_CHECK(after.workingSet <= before.workingSet + kMemorySlackBytes);
    HOST_CHECK(after.committed <= before.committed + kMemorySlackBytes);
}

}  // namespace host
