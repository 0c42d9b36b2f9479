// A throwaway certificate for the demo: a new P-256 key and a self-signed
// certificate for the address served, made in memory at every start. A
// client trusts it by its pin.
#pragma once

#include <string>

namespace tov::server {

struct DemoCertificate {
    std::string certificatePem;
    std::string keyPem;
    std::string pin;  // as TlsPin wants it
};

// False with `error` set when OpenSSL cannot make one. `address` is the
// dotted IPv4 address the certificate names (127.0.0.1 as well when it is
// 0.0.0.0).
bool MakeDemoCertificate(const std::string& address, DemoCertificate& made, std::string& error);

}  // namespace tov::server
