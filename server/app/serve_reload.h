// A reload (SIGHUP) of a serving tovdird: the options file and the password
// file read again; the login, the bounds per address and for connections
// not logged in, the idle and login timeouts, the log level and the log file
// applied at once; every other change named as waiting for a restart. A
// file with a fault (or a log file that cannot be opened) changes nothing.
#pragma once

#include "server/app/serve_options.h"
#include "server/net/directory_server.h"
#include "server/service/server_log.h"

namespace tov::server {

struct ServingState {
    int argc = 0;
    char** argv = nullptr;
    ServeOptions options;  // in force
    ServerConfig config;   // in force
};

// Reads the options again as the start did and logs what it finds: each
// fault (then the settings in force stay), each change applied, each option
// that needs a restart. `state` takes what was applied.
void ReloadServing(ServingState& state, DirectoryServer& server, LogOutput& log);

// The event that says where the metrics are served, at a start or a reload.
LogEvent MetricsServedEvent(const std::string& address, uint16_t port);

}  // namespace tov::server
