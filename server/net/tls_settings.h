// The TLS context new sessions take, replaceable while the server serves (a
// reload with a new certificate): each session keeps the one it connected
// with, for its control connection and every data connection, so that a
// data connection can resume the control connection's session.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tov::server {

using TlsContext = std::shared_ptr<asio::ssl::context>;

// Null with `error` set when the certificate or the key does not do.
TlsContext MakeTlsContext(const std::string& certificatePem, const std::string& keyPem,
                          std::string& error);

class TlsSettings {
public:
    TlsContext Get() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_context;
    }
    void Set(TlsContext context) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_context = std::move(context);
    }

private:
    mutable std::mutex m_mutex;
    TlsContext m_context;  // null: no TLS
};

}  // namespace tov::server
