#include "session/socket_primitives.h"

namespace tov {
namespace {

// True when a send or receive may be made now without outlasting `by`. The
// socket's own 10-second timeout ends any call that starts with more time
// left than that, so the clock is only read and the socket only waited for
// in the last 10 seconds before a deadline.
bool WithinDeadline(SocketHandle socket, bool forWrite, Deadline by) {
    if (!by.IsSet()) return true;
    const int64_t left = by.Remaining();
    if (left >= kIoTimeoutMilliseconds) return true;
    if (left > 0 && WaitReady(socket, forWrite, static_cast<int>(left)) != WaitResult::TimedOut) {
        return true;  // ready, or an error that the call itself reports
    }
    MarkIoTimedOut();
    return false;
}

}  // namespace

bool ConnectWithTimeout(SocketHandle socket, sockaddr_in address, int timeoutSeconds,
                        ConnectFailure* why, Deadline by) {
    ConnectFailure ignored = ConnectFailure::None;
    ConnectFailure& failure = why != nullptr ? *why : ignored;
    failure = ConnectFailure::Other;
    if (socket == kNoSocket) return false;
    int64_t wait = static_cast<int64_t>(timeoutSeconds < 0 ? 0 : timeoutSeconds) * 1000;
    if (by.IsSet() && by.Remaining() < wait) wait = by.Remaining();
    SetNonBlocking(socket, true);
    switch (StartConnect(socket, address)) {
        case ConnectStart::Connected:
            break;
        case ConnectStart::InProgress:
            // One wait, no retry of the connection.
            if (!WaitForConnect(socket, static_cast<int>(wait), &failure)) return false;
            break;
        case ConnectStart::Failed:
            failure = StartConnectFailure();
            return false;
    }
    SetNonBlocking(socket, false);
    if (!SetSendTimeout(socket, kIoTimeoutMilliseconds) ||
        !SetReceiveTimeout(socket, kIoTimeoutMilliseconds)) {
        return false;
    }
    failure = ConnectFailure::None;
    return true;
}

int SendAll(SocketHandle socket, const char* data, int len, Deadline by) {
    if (len <= 0 || data == nullptr) return 0;
    int sent = 0;
    while (sent < len) {
        if (!WithinDeadline(socket, true, by)) return 0;
        IoResult result = SendSome(socket, data + sent, len - sent);
        // A send that moves nothing would repeat for ever.
        if (result.status != IoStatus::Ok || result.count <= 0) return 0;
        sent += result.count;
    }
    return len;
}

IoResult RecvSomeBy(SocketHandle socket, char* buf, int len, Deadline by) {
    if (!WithinDeadline(socket, false, by)) return {IoStatus::Failed, 0};
    return RecvSome(socket, buf, len);
}

int RecvExact(SocketHandle socket, char* buf, int len, Deadline by) {
    if (len <= 0 || buf == nullptr) return 0;
    int received = 0;
    while (received < len) {
        IoResult result = RecvSomeBy(socket, buf + received, len - received, by);
        switch (result.status) {
            case IoStatus::Ok:
                if (result.count == 0) return 0;  // the peer closed the connection
                received += result.count;
                break;
            case IoStatus::WouldBlock:
                break;  // only on a non-blocking socket: ask again
            case IoStatus::Failed:
                return 0;  // an expired receive timeout or deadline included
        }
    }
    return len;
}

}  // namespace tov
