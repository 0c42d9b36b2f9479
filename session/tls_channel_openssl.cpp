// The TLS channel on the system's OpenSSL, loaded on first use.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "session/openssl_loader.h"
#include "session/tls_channel.h"
#include "session/tls_pin.h"

namespace tov {
namespace {

SSL_CTX* ContextOf(const TlsClient& client) { return static_cast<SSL_CTX*>(client.m_context); }

TlsFault VerifyFault(long result) {
    switch (result) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return TlsFault::Expired;
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
        case X509_V_ERR_HOSTNAME_MISMATCH:
            return TlsFault::AddressMismatch;
        default:
            return TlsFault::Untrusted;
    }
}

// SHA-256 of the certificate's SubjectPublicKeyInfo, as TlsPin holds it.
bool KeyPin(const OpenSslApi& api, X509* certificate, uint8_t* pin) {
    X509_PUBKEY* key = api.X509_get_X509_PUBKEY(certificate);
    // Room for the key of any certificate in use (an RSA key of 16384 bits
    // takes a little over 2 KiB).
    unsigned char der[4096];
    const int length = key == nullptr ? -1 : api.i2d_X509_PUBKEY(key, nullptr);
    if (length <= 0 || static_cast<size_t>(length) > sizeof der) return false;
    unsigned char* end = der;
    if (api.i2d_X509_PUBKEY(key, &end) != length) return false;
    unsigned int hashLength = 0;
    return api.EVP_Digest(der, static_cast<size_t>(length), pin, &hashLength, api.EVP_sha256(),
                          nullptr) == 1 &&
           hashLength == kTlsPinSize;
}

void FormatTime(const OpenSslApi& api, const ASN1_TIME* time, char (&out)[32]) {
    std::tm parts{};
    if (time == nullptr || api.ASN1_TIME_to_tm(time, &parts) != 1) return;
    if (std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) out[0] = '\0';
}

void CopyText(const char* text, char* out, size_t capacity) {
    (void)std::snprintf(out, capacity, "%s", text != nullptr ? text : "");
}

void Describe(const OpenSslApi& api, SSL* ssl, X509* certificate, TlsPeerInfo& info) {
    CopyText(api.SSL_get_version(ssl), info.version, sizeof info.version);
    CopyText(api.SSL_CIPHER_get_name(api.SSL_get_current_cipher(ssl)), info.cipher,
             sizeof info.cipher);
    info.resumed = api.SSL_session_reused(ssl) == 1;
    if (certificate == nullptr) return;
    api.X509_NAME_oneline(api.X509_get_subject_name(certificate), info.subject,
                          static_cast<int>(sizeof info.subject));
    FormatTime(api, api.X509_get0_notBefore(certificate), info.notBefore);
    FormatTime(api, api.X509_get0_notAfter(certificate), info.notAfter);
    KeyPin(api, certificate, info.pin);
}

}  // namespace

const char* TlsClient::LibraryName() {
    const char* missing = nullptr;
    LoadOpenSsl(&missing);
    return missing != nullptr ? missing : kLibSslName;
}

TlsClient::~TlsClient() {
    // A session that never turned TLS on must not load the library here.
    if (m_context == nullptr) return;
    const OpenSslApi* api = LoadOpenSsl();
    if (api != nullptr) api->SSL_CTX_free(ContextOf(*this));
    m_context = nullptr;
}

TlsFault TlsClient::Prepare(const TlsSettings& settings) {
    m_settings = &settings;
    if (m_context != nullptr) return TlsFault::None;
    const OpenSslApi* api = LoadOpenSsl();
    if (api == nullptr) return TlsFault::LibraryMissing;
    SSL_CTX* context = api->SSL_CTX_new(api->TLS_client_method());
    if (context == nullptr) return TlsFault::Setup;
    m_context = context;
    if (api->SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1) {
        return TlsFault::Setup;
    }
    if (settings.pinCount > 0) {
        // The pin is checked after the handshake, in place of the chain.
        api->SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        return TlsFault::None;
    }
    api->SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    const bool roots =
        settings.caFile[0] != '\0'
            ? api->SSL_CTX_load_verify_locations(context, settings.caFile, nullptr) == 1
            : api->SSL_CTX_set_default_verify_paths(context) == 1;
    return roots ? TlsFault::None : TlsFault::Setup;
}

TlsFault TlsChannel::Handshake(TlsClient& client, SocketHandle socket, const sockaddr_in& server,
                               const TlsChannel* resumeFrom, TlsPeerInfo* info) {
    Close();
    const OpenSslApi* api = LoadOpenSsl();
    if (api == nullptr) return TlsFault::LibraryMissing;
    if (client.m_context == nullptr || client.Settings() == nullptr) return TlsFault::Setup;
    const TlsSettings& settings = *client.Settings();

    SSL* ssl = api->SSL_new(ContextOf(client));
    BIO* bio = ssl == nullptr ? nullptr : api->BIO_new(api->socketMethod);
    if (bio == nullptr) {
        if (ssl != nullptr) api->SSL_free(ssl);
        return TlsFault::Setup;
    }
    // The BIO carries the descriptor itself as its data: no object to outlive.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    api->BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
    api->SSL_set_bio(ssl, bio, bio);  // the SSL owns the BIO from here on
    m_handle = ssl;

    // The certificate must name the address connected to; no name is ever
    // looked up, so an address is all there is to check.
    if (settings.pinCount == 0 &&
        api->X509_VERIFY_PARAM_set1_ip(api->SSL_get0_param(ssl),
                                       reinterpret_cast<const unsigned char*>(&server.sin_addr),
                                       sizeof server.sin_addr) != 1) {
        Close();
        return TlsFault::Setup;
    }
    // Taken now rather than at the control connection's handshake: a TLS 1.3
    // server sends its session tickets after the handshake, with the replies.
    if (resumeFrom != nullptr && resumeFrom->Active()) {
        SSL_SESSION* session = api->SSL_get1_session(static_cast<SSL*>(resumeFrom->m_handle));
        if (session != nullptr) {
            api->SSL_set_session(ssl, session);
            api->SSL_SESSION_free(session);
        }
    }

    if (api->SSL_connect(ssl) != 1) {
        const long verified = api->SSL_get_verify_result(ssl);
        Close();
        return verified != X509_V_OK ? VerifyFault(verified) : TlsFault::Handshake;
    }
    X509* certificate = api->SSL_get1_peer_certificate(ssl);
    TlsFault fault = certificate == nullptr ? TlsFault::Untrusted : TlsFault::None;
    if (fault == TlsFault::None && settings.pinCount > 0) {
        uint8_t pin[kTlsPinSize];
        if (!KeyPin(*api, certificate, pin) || !MatchesTlsPin(settings, pin)) {
            fault = TlsFault::PinMismatch;
        }
    }
    if (info != nullptr) Describe(*api, ssl, certificate, *info);
    if (certificate != nullptr) api->X509_free(certificate);
    if (fault != TlsFault::None) Close();
    return fault;
}

IoResult TlsChannel::Send(const char* data, int len) {
    const OpenSslApi* api = LoadOpenSsl();
    if (api == nullptr || m_handle == nullptr || len <= 0) return {IoStatus::Failed, 0};
    const int sent = api->SSL_write(static_cast<SSL*>(m_handle), data, len);
    return sent > 0 ? IoResult{IoStatus::Ok, sent} : IoResult{IoStatus::Failed, 0};
}

IoResult TlsChannel::Receive(char* buf, int len) {
    const OpenSslApi* api = LoadOpenSsl();
    if (api == nullptr || m_handle == nullptr || len <= 0) return {IoStatus::Failed, 0};
    SSL* ssl = static_cast<SSL*>(m_handle);
    const int received = api->SSL_read(ssl, buf, len);
    if (received > 0) return {IoStatus::Ok, received};
    // The peer's close_notify ends the stream as a TCP close does.
    return api->SSL_get_error(ssl, received) == SSL_ERROR_ZERO_RETURN
               ? IoResult{IoStatus::Ok, 0}
               : IoResult{IoStatus::Failed, 0};
}

void TlsChannel::Shutdown() {
    const OpenSslApi* api = LoadOpenSsl();
    if (api != nullptr && m_handle != nullptr) api->SSL_shutdown(static_cast<SSL*>(m_handle));
}

void TlsChannel::Close() {
    if (m_handle == nullptr) return;
    const OpenSslApi* api = LoadOpenSsl();
    if (api != nullptr) api->SSL_free(static_cast<SSL*>(m_handle));
    m_handle = nullptr;
}

}  // namespace tov
