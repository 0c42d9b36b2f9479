// Whether Windows Sockets is started in this process. The host never starts
// it itself, so a socket can be made exactly while the DLL holds it started.
// ws2_32 is loaded by name, not imported, so the refused-load run can put a
// stand-in in its place; once loaded it stays, so that unloading the DLL
// does not unload ws2_32 and forget its state with it.
#include <winsock2.h>

#include <windows.h>

#include "test_host/host_checks.h"
#include "test_host/host_exports.h"

namespace host {

SocketLayerState ProbeSocketLayer() {
    static HMODULE ws2 = LoadLibraryA("ws2_32.dll");
    if (ws2 == nullptr) return SocketLayerState::Unknown;
    using SocketFn = SOCKET(WSAAPI*)(int, int, int);
    using CloseFn = int(WSAAPI*)(SOCKET);
    using LastErrorFn = int(WSAAPI*)();
    auto makeSocket =
        reinterpret_cast<SocketFn>(reinterpret_cast<void*>(GetProcAddress(ws2, "socket")));
    auto closeSocket =
        reinterpret_cast<CloseFn>(reinterpret_cast<void*>(GetProcAddress(ws2, "closesocket")));
    auto lastError = reinterpret_cast<LastErrorFn>(
        reinterpret_cast<void*>(GetProcAddress(ws2, "WSAGetLastError")));
    SocketLayerState state = SocketLayerState::Unknown;
    if (makeSocket != nullptr && closeSocket != nullptr && lastError != nullptr) {
        const SOCKET s = makeSocket(AF_INET, SOCK_STREAM, 0);
        if (s != INVALID_SOCKET) {
            closeSocket(s);
            state = SocketLayerState::Started;
        } else if (lastError() == WSANOTINITIALISED) {
            state = SocketLayerState::NotStarted;
        }
    }
    return state;
}

}  // namespace host
