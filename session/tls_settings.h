// What a session needs to know to protect its connections with TLS: whether
// to, which roots to trust, and which server keys are pinned. Filled from
// the settings Tls, TlsCaFile and TlsPin; fixed-size, nothing allocated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tov {

enum class TlsMode {
    Off,       // plain FTP, the dialogue exactly as without TLS support
    Required,  // AUTH TLS before the login; never a fallback to plain FTP
};

inline constexpr size_t kTlsCaFileCapacity = 4096;
inline constexpr size_t kTlsPinSize = 32;  // SHA-256
inline constexpr size_t kMaxTlsPins = 8;

struct TlsSettings {
    TlsMode mode = TlsMode::Off;
    // A PEM bundle of trusted roots; empty for the system's.
    char caFile[kTlsCaFileCapacity] = {};
    // SHA-256 of a server certificate's SubjectPublicKeyInfo (DER). Any pin
    // replaces the chain and address checks: the key names the server.
    uint8_t pins[kMaxTlsPins][kTlsPinSize] = {};
    size_t pinCount = 0;
};

}  // namespace tov
