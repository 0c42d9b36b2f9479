// Whether tovdird may serve with the built-in login. Anyone who has read the
// manual knows that login, so an address others can reach needs a password
// of the operator's own, or the operator's word that the login may be known.
#pragma once

#include <string>

#include "server/app/serve_options.h"
#include "server/net/server_config.h"

namespace tov::server {

enum class DefaultLoginVerdict {
    Quiet,   // a password of the operator's own, or the demo on loopback
    Warn,    // the built-in login, served with a warning line
    Refuse,  // the built-in login on an address beyond loopback
};

struct DefaultLoginCheck {
    DefaultLoginVerdict verdict = DefaultLoginVerdict::Quiet;
    std::string message;  // the warning, or why tovdird refuses to start
};

// True for an address of 127.0.0.0/8, which no other machine can reach.
bool IsLoopbackAddress(const std::string& dotted);

// The verdict for serving `config`, read from `options`.
DefaultLoginCheck CheckDefaultLogin(const ServeOptions& options, const ServerConfig& config);

}  // namespace tov::server
