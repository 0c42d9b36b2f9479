#include "server/net/tls_settings.h"

#include "server/tls/tls_server_context.h"

namespace tov::server {

TlsContext MakeTlsContext(const std::string& certificatePem, const std::string& keyPem,
                          std::string& error) {
    TlsContextHandle handle = NewServerTlsContext(certificatePem, keyPem, error);
    if (handle == nullptr) return nullptr;
    // The Asio context owns the OpenSSL one from here on.
    return std::make_shared<asio::ssl::context>(handle.release());
}

}  // namespace tov::server
