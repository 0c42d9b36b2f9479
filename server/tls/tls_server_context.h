// The server's TLS context, made from a certificate (with its chain) and its
// private key in PEM: TLS 1.2 at least, no renegotiation, a session cache
// and tickets so that data connections can resume the control connection's
// session.
#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;

namespace tov::server {

struct TlsContextFree {
    void operator()(ssl_ctx_st* context) const;
};
using TlsContextHandle = std::unique_ptr<ssl_ctx_st, TlsContextFree>;

// Null with `error` set when the PEM text holds no certificate, no key, or
// a key that is not the certificate's.
TlsContextHandle NewServerTlsContext(const std::string& certificatePem, const std::string& keyPem,
                                     std::string& error);

// The pin of the first certificate of `certificatePem`: the SHA-256 of its
// SubjectPublicKeyInfo in base64, as clients configure it. Empty when the
// text holds no certificate.
std::string TlsKeyPin(const std::string& certificatePem);

}  // namespace tov::server
