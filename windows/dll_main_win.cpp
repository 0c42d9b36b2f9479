// Start-up of the Windows DLL. The system calls DllMain when a process loads
// or unloads the library; DllMain drives the one module object. Loading
// starts Windows Sockets; when that fails, the user is told with the message
// of string resource 101 and the load fails.
// winsock2.h must come before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <cstring>

#include "lookup/call_failure.h"
#include "module/module_app.h"
#include "windows/resource_ids.h"

static_assert(TOV_IDS_SOCKET_INIT_FAILED == tov::IDS_SOCKET_INIT_FAILED,
              "the resource script and the module object name the same string");

namespace {

// The library's own module: its resources are loaded from here.
HINSTANCE g_instance = nullptr;

// The caption is the name of the library module, without folder or extension.
void ModuleTitle(char* title, int capacity) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(g_instance, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        lstrcpynA(title, "DllTovFtpCtrl", capacity);
        return;
    }
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') name = p + 1;
    }
    lstrcpynA(title, name, capacity);
    char* dot = std::strrchr(title, '.');
    if (dot != nullptr && dot != title) *dot = '\0';
}

}  // namespace

namespace tov {

// The library's socket calls need nothing beyond Windows Sockets 1.1.
bool StartSocketsLayer() {
    WSADATA details;
    return WSAStartup(MAKEWORD(1, 1), &details) == 0;
}

// Only an unload by FreeLibrary gets here (see DllMain).
void StopSocketsLayer() { WSACleanup(); }

// A message box with only an OK button; it waits until the user dismisses it.
void ShowSocketInitFailure() {
    char text[256];
    if (LoadStringA(g_instance, TOV_IDS_SOCKET_INIT_FAILED, text, sizeof text) <= 0) {
        lstrcpynA(text, tov::kSocketInitFailedText, sizeof text);
    }
    char title[MAX_PATH];
    ModuleTitle(title, sizeof title);
    MessageBoxA(nullptr, text, title, MB_OK);
}

}  // namespace tov

namespace {

// The one module object. Constructed with the library's other static objects
// before DllMain runs, destroyed after the last DllMain call of a load, a
// failed one included.
tov::CDllTovFtpCtrlApp g_app;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            g_instance = instance;
            // On FALSE the C runtime calls DllMain again for the detach, then
            // destroys the static objects, and the system refuses the load.
            return g_app.InitInstance() ? TRUE : FALSE;
        case DLL_PROCESS_DETACH:
            // A non-null `reserved` means the whole process is ending: its
            // other threads are gone, other DLLs may already be unloaded,
            // and the system releases everything. Nothing is called then,
            // Windows Sockets clean-up included; only an unload by
            // FreeLibrary undoes the start-up.
            if (reserved != nullptr) break;
            tov::ReleaseThreadFailure();
            g_app.ExitInstance();
            break;
        case DLL_THREAD_DETACH:
            // The thread's last failure, if one of its calls ever failed.
            tov::ReleaseThreadFailure();
            break;
        default:
            break;
    }
    return TRUE;
}
