// Thin layer over Windows Sockets and POSIX sockets: the few calls the
// session needs, with one spelling on both platforms. Nothing else in the
// library includes a platform socket header.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#endif

namespace tov {

#ifdef _WIN32
using SocketHandle = SOCKET;
// Windows Sockets never hands out 0, so 0 marks "no socket".
inline constexpr SocketHandle kNoSocket = 0;
#else
using SocketHandle = int;
// 0 is a valid descriptor on POSIX; -1 marks "no socket".
inline constexpr SocketHandle kNoSocket = -1;
#endif

// Outcome of one send or receive call.
enum class IoStatus {
    Ok,          // some bytes moved (count > 0), or the peer closed (receive, count 0)
    WouldBlock,  // Windows Sockets only: a non-blocking socket had nothing to move
    Failed,      // any other error, an expired send or receive timeout included
};

struct IoResult {
    IoStatus status;
    int count;
};

// Creates an IPv4 TCP stream socket; kNoSocket when none can be had.
SocketHandle CreateTcpSocket();
// Closes an open socket. The caller resets its field to kNoSocket at once.
void CloseSocket(SocketHandle socket);
// Switches blocking mode; the result is not needed by the callers.
void SetNonBlocking(SocketHandle socket, bool nonBlocking);

enum class ConnectStart { Connected, InProgress, Failed };
ConnectStart StartConnect(SocketHandle socket, const sockaddr_in& address);
// Why a connection attempt failed, as far as the platform tells.
enum class ConnectFailure { None, Refused, TimedOut, Other };
// Right after StartConnect returned Failed: why.
ConnectFailure StartConnectFailure();
// Waits once, at most timeoutMilliseconds, for a started connect to finish.
// True only for an established connection: the socket's pending error
// decides. On failure `why`, when not null, says why.
bool WaitForConnect(SocketHandle socket, int timeoutMilliseconds, ConnectFailure* why = nullptr);
// Sets both send and receive timeouts.
bool SetSendTimeout(SocketHandle socket, int milliseconds);
bool SetReceiveTimeout(SocketHandle socket, int milliseconds);

// One send call (never raises SIGPIPE; EINTR is repeated).
IoResult SendSome(SocketHandle socket, const char* data, int len);
// One receive call (EINTR is repeated).
IoResult RecvSome(SocketHandle socket, char* buf, int len);
// Right after SendSome or RecvSome failed: whether an expired send or
// receive timeout was the reason.
bool LastIoTimedOut();
// Marks the last send or receive as timed out, for LastIoTimedOut: a
// deadline ran out before it could be made.
void MarkIoTimedOut();

enum class WaitResult { Ready, TimedOut, Failed };
// Waits at most timeoutMilliseconds until the socket can be read (or, with
// forWrite, written) without blocking.
WaitResult WaitReady(SocketHandle socket, bool forWrite, int timeoutMilliseconds);

// Half-closes the sending side: the peer sees end of data, nothing else.
void ShutdownSend(SocketHandle socket);

// Strict dotted-decimal IPv4 parse; no name is ever looked up.
bool ParseIPv4Address(const char* text, in_addr* out);

}  // namespace tov
