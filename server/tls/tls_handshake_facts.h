// What the server asks of a TLS connection around its handshake: binding a
// control connection's sessions to that connection alone, and whether a
// data connection resumed one of them.
#pragma once

#include <cstddef>
#include <cstdint>

struct ssl_st;

namespace tov::server {

// Up to 32 bytes that name one control connection.
inline constexpr size_t kTlsBindingSize = 32;

// Sessions that `ssl` makes or resumes belong to `binding`: a data
// connection given the same binding resumes only a session of its own
// control connection, never one another client obtained. Call before the
// handshake.
bool BindTlsSessions(ssl_st* ssl, const uint8_t (&binding)[kTlsBindingSize]);

// After the handshake: true when it resumed a session rather than making one.
bool TlsSessionResumed(ssl_st* ssl);

// After the handshake: 13 for TLS 1.3, 12 for TLS 1.2, 0 for anything else.
int TlsVersionOf(ssl_st* ssl);

// A binding no other connection has: random bytes.
bool NewTlsBinding(uint8_t (&binding)[kTlsBindingSize]);

}  // namespace tov::server
