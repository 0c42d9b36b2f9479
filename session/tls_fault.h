// Why TLS could not protect a connection: for the failure report and tovftp.
#pragma once

namespace tov {

enum class TlsFault {
    None,
    LibraryMissing,   // the system's TLS library could not be loaded
    Setup,            // the configuration was refused (e.g. TlsCaFile unreadable)
    Handshake,        // the handshake failed, was refused or was cut
    Untrusted,        // the chain does not lead to a trusted root
    AddressMismatch,  // the server's address is not in the certificate
    Expired,          // the certificate is expired or not yet valid
    PinMismatch,      // the server's key is none of the pinned ones
};

}  // namespace tov
