// The DLL's sockets are not inheritable: a host that starts a child process
// with handle inheritance while a call runs must not hand the child the
// call's connections. The check holds a call open against a server that
// never greets, looks at every handle of the process that is a socket, and
// reads its inheritance flag.
#include <winsock2.h>

#include <windows.h>

#include <cstdio>

#include "test_host/host_checks.h"
#include "test_host/host_exports.h"

namespace host {
namespace {

using GetSockOptFn = int(WSAAPI*)(SOCKET, int, int, char*, int*);
using SocketFn = SOCKET(WSAAPI*)(int, int, int);
using CloseFn = int(WSAAPI*)(SOCKET);

// Handle values are multiples of 4; a small process stays far below this.
constexpr ULONG_PTR kLastHandle = 0x10000;

struct SocketScan {
    int sockets = 0;
    int inheritable = 0;
};

SocketScan ScanSockets(GetSockOptFn getSockOpt) {
    SocketScan scan;
    for (ULONG_PTR value = 4; value <= kLastHandle; value += 4) {
        DWORD flags = 0;
        const HANDLE handle = reinterpret_cast<HANDLE>(value);  // NOLINT(performance-no-int-to-ptr)
        if (!GetHandleInformation(handle, &flags)) continue;
        int type = 0;
        int length = sizeof type;
        if (getSockOpt(static_cast<SOCKET>(value), SOL_SOCKET, SO_TYPE,
                       reinterpret_cast<char*>(&type), &length) != 0) {
            continue;
        }
        ++scan.sockets;
        if ((flags & HANDLE_FLAG_INHERIT) != 0) ++scan.inheritable;
    }
    return scan;
}

struct HeldCall {
    GetAddressFn getAddress;
    const char* server;
    int result = -1;
};

DWORD WINAPI RunHeldCall(LPVOID context) {
    auto* call = static_cast<HeldCall*>(context);
    char address[64] = {};
    call->result = call->getAddress(call->server, "gw-01", "alpha", address);
    return 0;
}

}  // namespace

void CheckSocketsAreNotInherited(const Exports& exports, const char* muteServer) {
    std::printf("sockets of a call are not inheritable\n");
    // ws2_32 is already loaded by the DLL; the host only borrows its functions.
    HMODULE ws2 = GetModuleHandleA("ws2_32.dll");
    if (!HOST_CHECK(ws2 != nullptr && exports.getAddress != nullptr)) return;
    auto getSockOpt =
        reinterpret_cast<GetSockOptFn>(reinterpret_cast<void*>(GetProcAddress(ws2, "getsockopt")));
    auto makeSocket =
        reinterpret_cast<SocketFn>(reinterpret_cast<void*>(GetProcAddress(ws2, "socket")));
    auto closeSocket =
        reinterpret_cast<CloseFn>(reinterpret_cast<void*>(GetProcAddress(ws2, "closesocket")));
    if (!HOST_CHECK(getSockOpt != nullptr && makeSocket != nullptr && closeSocket != nullptr)) {
        return;
    }

    // The scan itself sees an inheritable socket: socket() makes one.
    const SOCKET own = makeSocket(AF_INET, SOCK_STREAM, 0);
    if (HOST_CHECK(own != INVALID_SOCKET)) {
        const SocketScan withOwn = ScanSockets(getSockOpt);
        HOST_CHECK(withOwn.inheritable >= 1);
        closeSocket(own);
    }

    HeldCall call{exports.getAddress, muteServer};
    HANDLE thread = CreateThread(nullptr, 0, RunHeldCall, &call, 0, nullptr);
    if (!HOST_CHECK(thread != nullptr)) return;
    // The call holds its control connection until the 10-second receive
    // timeout; look while it does.
    SocketScan seen;
    for (int poll = 0; poll < 150 && seen.sockets == 0; ++poll) {
        Sleep(20);
        seen = ScanSockets(getSockOpt);
    }
    HOST_CHECK(seen.sockets >= 1);
    HOST_CHECK_EQ(seen.inheritable, 0);
    HOST_CHECK_EQ(WaitForSingleObject(thread, 60 * 1000), WAIT_OBJECT_0);
    CloseHandle(thread);
    HOST_CHECK_EQ(call.result, TOV_RESULT_NO_SESSION);
}

}  // namespace host
