#include "session/socket_primitives.h"

namespace tov {

bool ConnectWithTimeout(SocketHandle socket, sockaddr_in address, int timeoutSeconds,
                        ConnectFailure* why) {
    ConnectFailure ignored = ConnectFailure::None;
    ConnectFailure& failure = why != nullptr ? *why : ignored;
    failure = ConnectFailure::Other;
    if (socket == kNoSocket) return false;
    SetNonBlocking(socket, true);
    switch (StartConnect(socket, address)) {
        case ConnectStart::Connected:
            break;
        case ConnectStart::InProgress:
            // One wait, no retry of the connection.
            if (!WaitForConnect(socket, timeoutSeconds, &failure)) return false;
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

int SendAll(SocketHandle socket, const char* data, int len) {
    if (len <= 0 || data == nullptr) return 0;
    int sent = 0;
    while (sent < len) {
        IoResult result = SendSome(socket, data + sent, len - sent);
        // A send that moves nothing would repeat for ever.
        if (result.status != IoStatus::Ok || result.count <= 0) return 0;
        sent += result.count;
    }
    return len;
}

int RecvExact(SocketHandle socket, char* buf, int len) {
    if (len <= 0 || buf == nullptr) return 0;
    int received = 0;
    while (received < len) {
        IoResult result = RecvSome(socket, buf + received, len - received);
        switch (result.status) {
            case IoStatus::Ok:
                if (result.count == 0) return 0;  // the peer closed the connection
                received += result.count;
                break;
            case IoStatus::WouldBlock:
                break;  // only on a non-blocking socket: ask again
            case IoStatus::Failed:
                return 0;  // an expired receive timeout included
        }
    }
    return len;
}

}  // namespace tov
