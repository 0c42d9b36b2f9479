#include "session/socket_layer.h"

#ifndef _WIN32
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstddef>

#include "session/deadline.h"

namespace tov {

#ifdef _WIN32

// A host that starts a child process with handle inheritance while a call
// runs must not hand it the call's connections. WSA_FLAG_OVERLAPPED is what
// socket() gives too; the send and receive timeouts need it.
SocketHandle CreateTcpSocket() {
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        // Windows before 7 SP1 refuses the flag: clear the handle's flag instead.
        s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) {
            // A SOCKET is a kernel handle, so the cast is the documented way.
            // NOLINTNEXTLINE(performance-no-int-to-ptr)
            SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        }
    }
    return s == INVALID_SOCKET ? kNoSocket : s;
}

void CloseSocket(SocketHandle socket) { closesocket(socket); }

void SetNonBlocking(SocketHandle socket, bool nonBlocking) {
    u_long value = nonBlocking ? 1 : 0;
    ioctlsocket(socket, FIONBIO, &value);
}

ConnectStart StartConnect(SocketHandle socket, const sockaddr_in& address) {
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return ConnectStart::Connected;
    }
    int error = WSAGetLastError();
    return error == WSAEINPROGRESS || error == WSAEWOULDBLOCK ? ConnectStart::InProgress
                                                              : ConnectStart::Failed;
}

ConnectFailure StartConnectFailure() {
    return WSAGetLastError() == WSAECONNREFUSED ? ConnectFailure::Refused : ConnectFailure::Other;
}

// Windows Sockets reports a failed attempt in the exception set; Wine marks
// such a socket readable as well, so the pending error decides, as on POSIX.
bool WaitForConnect(SocketHandle socket, int timeoutMilliseconds, ConnectFailure* why) {
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(socket, &readSet);
    fd_set writeSet = readSet;
    fd_set exceptSet = readSet;
    const int wait = timeoutMilliseconds < 0 ? 0 : timeoutMilliseconds;
    timeval timeout{};
    timeout.tv_sec = wait / 1000;
    timeout.tv_usec = (wait % 1000) * 1000;
    int ready = select(static_cast<int>(socket + 1), &readSet, &writeSet, &exceptSet, &timeout);
    int error = 0;
    int length = sizeof error;
    const bool errorKnown = ready > 0 && getsockopt(socket, SOL_SOCKET, SO_ERROR,
                                                    reinterpret_cast<char*>(&error), &length) == 0;
    if (ready > 0 && !FD_ISSET(socket, &exceptSet) && errorKnown && error == 0 &&
        (FD_ISSET(socket, &readSet) || FD_ISSET(socket, &writeSet))) {
        return true;
    }
    if (why != nullptr) {
        *why = ready == 0                               ? ConnectFailure::TimedOut
               : errorKnown && error == WSAECONNREFUSED ? ConnectFailure::Refused
                                                        : ConnectFailure::Other;
    }
    return false;
}

namespace {

// Windows Sockets takes both timeouts as a 4-byte count of milliseconds.
bool SetTimeout(SocketHandle socket, int option, int milliseconds) {
    DWORD value = static_cast<DWORD>(milliseconds);
    return setsockopt(socket, SOL_SOCKET, option, reinterpret_cast<const char*>(&value),
                      sizeof value) != SOCKET_ERROR;
}

}  // namespace

IoResult SendSome(SocketHandle socket, const char* data, int len) {
    int sent = send(socket, data, len, 0);
    if (sent == SOCKET_ERROR) return {IoStatus::Failed, 0};
    return {IoStatus::Ok, sent};
}

// An expired receive timeout shows as WSAETIMEDOUT; WSAEWOULDBLOCK only
// arises on a non-blocking socket.
IoResult RecvSome(SocketHandle socket, char* buf, int len) {
    int received = recv(socket, buf, len, 0);
    if (received != SOCKET_ERROR) return {IoStatus::Ok, received};
    return {WSAGetLastError() == WSAEWOULDBLOCK ? IoStatus::WouldBlock : IoStatus::Failed, 0};
}

bool LastIoTimedOut() { return WSAGetLastError() == WSAETIMEDOUT; }

void MarkIoTimedOut() { WSASetLastError(WSAETIMEDOUT); }

// One socket in an fd_set: Windows Sockets counts the sockets in a set, so
// no handle value is too large for it.
WaitResult WaitReady(SocketHandle socket, bool forWrite, int timeoutMilliseconds) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    const int wait = timeoutMilliseconds < 0 ? 0 : timeoutMilliseconds;
    timeval timeout{};
    timeout.tv_sec = wait / 1000;
    timeout.tv_usec = (wait % 1000) * 1000;
    const int ready =
        select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &timeout);
    if (ready == 0) return WaitResult::TimedOut;
    return ready > 0 ? WaitResult::Ready : WaitResult::Failed;
}

void ShutdownSend(SocketHandle socket) { shutdown(socket, SD_SEND); }

#else  // POSIX

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

bool SetTimeout(SocketHandle socket, int option, int milliseconds) {
    timeval value{};
    value.tv_sec = milliseconds / 1000;
    value.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    return setsockopt(socket, SOL_SOCKET, option, &value, sizeof value) == 0;
}

}  // namespace

SocketHandle CreateTcpSocket() {
    int type = SOCK_STREAM;
#ifdef SOCK_CLOEXEC
    // A host process that starts programs must not hand them our sockets.
    type |= SOCK_CLOEXEC;
#endif
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return kNoSocket;
#ifdef SO_NOSIGPIPE
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return fd;
}

// close() is not repeated after EINTR: the descriptor is released either way.
void CloseSocket(SocketHandle socket) { close(socket); }

// One ioctl, as ioctlsocket(FIONBIO) under Windows Sockets; reading and
// rewriting the file status flags would take two system calls per switch.
void SetNonBlocking(SocketHandle socket, bool nonBlocking) {
    int value = nonBlocking ? 1 : 0;
    ioctl(socket, FIONBIO, &value);
}

ConnectStart StartConnect(SocketHandle socket, const sockaddr_in& address) {
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return ConnectStart::Connected;
    }
    // An interrupted connect on a non-blocking socket goes on in the
    // background, just as one that is in progress.
    return errno == EINPROGRESS || errno == EINTR ? ConnectStart::InProgress : ConnectStart::Failed;
}

ConnectFailure StartConnectFailure() {
    return errno == ECONNREFUSED ? ConnectFailure::Refused : ConnectFailure::Other;
}

// poll(), not select(): a host process may hold descriptors past FD_SETSIZE.
// A failed attempt is also reported as writable, so the pending error decides.
bool WaitForConnect(SocketHandle socket, int timeoutMilliseconds, ConnectFailure* why) {
    ConnectFailure failure = ConnectFailure::Other;
    const Deadline deadline = Deadline::After(timeoutMilliseconds < 0 ? 0 : timeoutMilliseconds);
    for (;;) {
        const int64_t left = deadline.Remaining();
        pollfd entry{socket, POLLOUT, 0};
        int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) failure = ConnectFailure::TimedOut;
        if (ready <= 0) break;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) break;
        if (error == 0) return true;
        if (error == ECONNREFUSED) failure = ConnectFailure::Refused;
        break;
    }
    if (why != nullptr) *why = failure;
    return false;
}

// On a blocking socket EAGAIN means the send timeout expired: a failure.
IoResult SendSome(SocketHandle socket, const char* data, int len) {
    for (;;) {
        ssize_t sent = send(socket, data, static_cast<size_t>(len), kSendFlags);
        if (sent >= 0) return {IoStatus::Ok, static_cast<int>(sent)};
        if (errno != EINTR) return {IoStatus::Failed, 0};
    }
}

// On a blocking socket EAGAIN means the receive timeout expired: a failure.
IoResult RecvSome(SocketHandle socket, char* buf, int len) {
    for (;;) {
        ssize_t received = recv(socket, buf, static_cast<size_t>(len), 0);
        if (received >= 0) return {IoStatus::Ok, static_cast<int>(received)};
        if (errno != EINTR) return {IoStatus::Failed, 0};
    }
}

bool LastIoTimedOut() { return errno == EAGAIN || errno == EWOULDBLOCK; }

void MarkIoTimedOut() { errno = EAGAIN; }

// poll(), not select(): a host process may hold descriptors past FD_SETSIZE.
WaitResult WaitReady(SocketHandle socket, bool forWrite, int timeoutMilliseconds) {
    const Deadline deadline = Deadline::After(timeoutMilliseconds < 0 ? 0 : timeoutMilliseconds);
    for (;;) {
        pollfd entry{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        const int ready = poll(&entry, 1, static_cast<int>(deadline.Remaining()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return WaitResult::TimedOut;
        return ready > 0 ? WaitResult::Ready : WaitResult::Failed;
    }
}

void ShutdownSend(SocketHandle socket) { shutdown(socket, SHUT_WR); }

#endif

bool SetSendTimeout(SocketHandle socket, int milliseconds) {
    return SetTimeout(socket, SO_SNDTIMEO, milliseconds);
}

bool SetReceiveTimeout(SocketHandle socket, int milliseconds) {
    return SetTimeout(socket, SO_RCVTIMEO, milliseconds);
}

// Four decimal numbers 0..255 of one to three digits, separated by dots and
// nothing else. Leading zeros are refused, since other parsers read them as
// octal.
bool ParseIPv4Address(const char* text, in_addr* out) {
    if (text == nullptr || out == nullptr) return false;
    uint32_t address = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.') return false;
        if (*p < '0' || *p > '9') return false;
        if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;
        unsigned value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            if (++digits > 3) return false;
            value = value * 10 + static_cast<unsigned>(*p++ - '0');
        }
        if (value > 255) return false;
        address = (address << 8) | value;
    }
    if (*p != '\0') return false;
    out->s_addr = htonl(address);
    return true;
}

}  // namespace tov
