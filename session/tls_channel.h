// TLS over a connected socket for the FTP session: the client side of the
// control connection's handshake after AUTH TLS, and of each data
// connection's, which resumes the control connection's TLS session. Sends
// and receives keep the socket's own send and receive timeouts. On Linux
// the system's OpenSSL is loaded on first use, so a host that never turns
// TLS on loads no TLS library; on Windows it is Schannel through SSPI.
#pragma once

#include <cstddef>
#include <cstdint>

#include "session/socket_layer.h"
#include "session/tls_fault.h"
#include "session/tls_settings.h"

namespace tov {

// What the handshake showed, for an operator (tovftp -v).
struct TlsPeerInfo {
    char version[16] = {};
    char cipher[64] = {};
    char subject[256] = {};
    char notBefore[32] = {};
    char notAfter[32] = {};
    uint8_t pin[kTlsPinSize] = {};
    bool resumed = false;
};

// One session's TLS configuration (trusted roots or pins, protocol floor).
// Made on first use, released by the destructor.
class TlsClient {
public:
    TlsClient() = default;
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // Prepares the configuration once per session; TlsFault::None on success.
    TlsFault Prepare(const TlsSettings& settings);
    const TlsSettings* Settings() const { return m_settings; }
    // The name of the library a LibraryMissing fault could not load.
    static const char* LibraryName();

    void* m_context = nullptr;  // SSL_CTX*, or the Schannel credentials
    const TlsSettings* m_settings = nullptr;
};

// TLS on one connected socket. Not active until Handshake succeeds.
class TlsChannel {
public:
    TlsChannel() = default;
    ~TlsChannel() { Close(); }
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // The client's handshake and the server's verification against
    // `server` (its address must be in the certificate unless a pin
    // decides). A data connection passes the control connection's channel
    // as resumeFrom, to resume its TLS session (Schannel resumes by itself:
    // one credentials handle and one target name). `info`, when not null,
    // receives what the handshake showed.
    TlsFault Handshake(TlsClient& client, SocketHandle socket, const sockaddr_in& server,
                       const TlsChannel* resumeFrom, TlsPeerInfo* info);
    bool Active() const { return m_handle != nullptr; }
    // As SendSome and RecvSome: Ok with count > 0, Ok with 0 at the peer's
    // close_notify or end of stream, Failed otherwise.
    IoResult Send(const char* data, int len);
    IoResult Receive(char* buf, int len);
    // Sends close_notify; the connection stays open for the peer's answer.
    void Shutdown();
    // Releases the TLS state; the socket stays the caller's to close.
    void Close();

private:
    void* m_handle = nullptr;  // SSL*, or the Schannel connection state
};

// As SendAll and RecvExact, over a channel.
int TlsSendAll(TlsChannel& channel, const char* data, int len);
int TlsRecvExact(TlsChannel& channel, char* buf, int len);

}  // namespace tov
