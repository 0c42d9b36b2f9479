// Whole-buffer sends and exact receives over a TLS channel, as SendAll and
// RecvExact do over a plain socket.
#include "session/tls_channel.h"

namespace tov {

int TlsSendAll(TlsChannel& channel, const char* data, int len) {
    if (len <= 0 || data == nullptr) return 0;
    int sent = 0;
    while (sent < len) {
        const IoResult result = channel.Send(data + sent, len - sent);
        if (result.status != IoStatus::Ok || result.count <= 0) return 0;
        sent += result.count;
    }
    return len;
}

int TlsRecvExact(TlsChannel& channel, char* buf, int len) {
    if (len <= 0 || buf == nullptr) return 0;
    int received = 0;
    while (received < len) {
        const IoResult result = channel.Receive(buf + received, len - received);
        if (result.status != IoStatus::Ok || result.count <= 0) return 0;
        received += result.count;
    }
    return len;
}

}  // namespace tov
