// Pure helpers for pinned server keys: reading the TlsPin text and matching
// a certificate's key hash against it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "session/tls_settings.h"

namespace tov {

// Reads `length` bytes of comma-separated base64 SHA-256 hashes (44
// characters each, blanks around them allowed) into settings.pins. An empty
// text sets no pin. False for anything else: a hash of the wrong length or
// alphabet, an empty item, or more than kMaxTlsPins.
bool ParseTlsPins(const char* text, size_t length, TlsSettings& settings);

// Whether hash (kTlsPinSize bytes) is one of the pins.
bool MatchesTlsPin(const TlsSettings& settings, const uint8_t* hash);

// Writes the base64 text of a pin (44 characters and a NUL) into out.
inline constexpr size_t kTlsPinTextSize = 45;
void FormatTlsPin(const uint8_t* hash, char (&out)[kTlsPinTextSize]);

}  // namespace tov
