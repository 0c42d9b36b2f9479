// A load in a process where Windows Sockets cannot start (the run puts a
// stand-in ws2_32.dll whose WSAStartup fails beside the program). The DLL
// must show its message once, in a box with only an OK button, on the
// loading thread, and the load must fail once the box is dismissed.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "test_host/host_checks.h"
#include "test_host/host_exports.h"

namespace host {
namespace {

constexpr DWORD kPollMilliseconds = 20;
constexpr int kMaxPolls = 1500;  // 30 seconds

// What the watcher thread saw of the message boxes of this process.
struct BoxReport {
    int boxes = 0;
    DWORD thread = 0;
    char caption[128] = {};
    char text[256] = {};
    int buttons = 0;           // visible buttons
    int okButtons = 0;         // of them, the OK button
    HANDLE running = nullptr;  // set once the watcher runs
    volatile LONG stop = 0;
};

BOOL CALLBACK ScanChild(HWND child, LPARAM param) {
    BoxReport& report = CallbackContext<BoxReport>(param);
    char kind[32] = {};
    GetClassNameA(child, kind, sizeof kind);
    if (!IsWindowVisible(child)) return TRUE;
    if (lstrcmpiA(kind, "Button") == 0) {
        ++report.buttons;
        if (GetDlgCtrlID(child) == IDOK) ++report.okButtons;
    } else if (lstrcmpiA(kind, "Static") == 0) {
        char text[256] = {};
        GetWindowTextA(child, text, sizeof text);
        if (text[0] != '\0') lstrcpynA(report.text, text, sizeof report.text);
    }
    return TRUE;
}

struct TopScan {
    HWND found = nullptr;
};

BOOL CALLBACK FindBox(HWND window, LPARAM param) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char kind[32] = {};
    GetClassNameA(window, kind, sizeof kind);
    if (process == GetCurrentProcessId() && std::strcmp(kind, "#32770") == 0 &&
        IsWindowVisible(window)) {
        CallbackContext<TopScan>(param).found = window;
        return FALSE;
    }
    return TRUE;
}

// Reports each message box of this process and presses its OK button.
DWORD WINAPI WatchForBoxes(LPVOID param) {
    BoxReport& report = *static_cast<BoxReport*>(param);
    // The first window call of a thread may load libraries, which must not
    // wait for the loader the DLL's start-up holds: make it before the load.
    TopScan warmUp;
    EnumWindows(FindBox, reinterpret_cast<LPARAM>(&warmUp));
    SetEvent(report.running);
    HWND last = nullptr;
    for (int i = 0; i < kMaxPolls && report.stop == 0; ++i) {
        TopScan scan;
        EnumWindows(FindBox, reinterpret_cast<LPARAM>(&scan));
        if (scan.found != nullptr && scan.found != last) {
            last = scan.found;
            ++report.boxes;
            report.thread = GetWindowThreadProcessId(scan.found, nullptr);
            GetWindowTextA(scan.found, report.caption, sizeof report.caption);
            report.buttons = 0;
            report.okButtons = 0;
            EnumChildWindows(scan.found, ScanChild, reinterpret_cast<LPARAM>(&report));
            PostMessageA(scan.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        }
        Sleep(kPollMilliseconds);
    }
    return 0;
}

void LoadOnce(const char* dllPath) {
    BoxReport report;
    report.running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!HOST_CHECK(report.running != nullptr)) return;
    // The watcher must be running before the load: a thread cannot start
    // while the loader is busy with the DLL.
    HANDLE watcher = CreateThread(nullptr, 0, WatchForBoxes, &report, 0, nullptr);
    if (!HOST_CHECK(watcher != nullptr) ||
        !HOST_CHECK_EQ(WaitForSingleObject(report.running, 10000), WAIT_OBJECT_0)) {
        CloseHandle(report.running);
        return;
    }

    SetLastError(0);
    HMODULE dll = LoadLibraryA(dllPath);
    const DWORD error = GetLastError();
    HOST_CHECK(dll == nullptr);
    HOST_CHECK_EQ(error, ERROR_DLL_INIT_FAILED);
    if (dll != nullptr) FreeLibrary(dll);
    HOST_CHECK(GetModuleHandleA("DllTovFtpCtrl.dll") == nullptr);

    // A second box would have come before the load returned.
    Sleep(200);
    InterlockedExchange(&report.stop, 1);
    WaitForSingleObject(watcher, 5000);
    CloseHandle(watcher);
    CloseHandle(report.running);

    HOST_CHECK_EQ(report.boxes, 1);
    HOST_CHECK_EQ(report.thread, GetCurrentThreadId());
    HOST_CHECK_TEXT(report.text, "Windows sockets initialization failed.");
    HOST_CHECK_TEXT(report.caption, "DllTovFtpCtrl");
    HOST_CHECK_EQ(report.buttons, 1);
    HOST_CHECK_EQ(report.okButtons, 1);
}

}  // namespace

void CheckRefusedLoad(const char* dllPath) {
    // Every load runs the whole start-up again, message included.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        std::printf("refused load, attempt %d\n", attempt);
        LoadOnce(dllPath);
    }
}

}  // namespace host
