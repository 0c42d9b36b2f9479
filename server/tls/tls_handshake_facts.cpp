#include "server/tls/tls_handshake_facts.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>

namespace tov::server {

bool BindTlsSessions(ssl_st* ssl, const uint8_t (&binding)[kTlsBindingSize]) {
    static_assert(kTlsBindingSize <= SSL_MAX_SID_CTX_LENGTH, "a session id context holds it");
    // OpenSSL resumes a session, from its cache or a ticket, only on a
    // connection of the same session id context.
    return SSL_set_session_id_context(ssl, binding, kTlsBindingSize) == 1;
}

bool TlsSessionResumed(ssl_st* ssl) { return SSL_session_reused(ssl) == 1; }

int TlsVersionOf(ssl_st* ssl) {
    switch (SSL_version(ssl)) {
        case TLS1_3_VERSION:
            return 13;
        case TLS1_2_VERSION:
            return 12;
        default:
            return 0;
    }
}

bool NewTlsBinding(uint8_t (&binding)[kTlsBindingSize]) {
    return RAND_bytes(binding, static_cast<int>(kTlsBindingSize)) == 1;
}

}  // namespace tov::server
