// The options of the serve command: read from the command line and the
// options file, then turned into the server's configuration. Their defaults
// are those of ServerConfig and Credentials, written there once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/net/server_config.h"

namespace tov::server {

struct ServeOptions {
    std::string listen;
    std::string database;
    std::vector<std::string> imports;
    bool importOnly = false;
    bool demo = false;
    std::string user;
    std::string passwordFile;
    bool allowDefaultLogin = false;
    int idleTimeout = 0;
    int maxClients = 0;
    int maxPerAddress = 0;
    int maxUnauthenticated = 0;
    double loginTimeout = 0;
    int queryTimeout = 0;  // milliseconds
    int threads = 0;
    std::string passivePorts;
    bool verbose = false;  // --log-level trace, whatever --log-level says
    std::string logLevel;
    std::string configFile;
    std::string logFile;
    std::string metricsListen;
    std::string runAs;
    std::string tlsCert;
    std::string tlsKey;
    std::string tlsDataReuse = "required";
    bool tlsOptional = false;
    bool tlsDemo = false;
    bool checkConfig = false;
    // With --check-config, the faults of the options file, one per line,
    // for the check to report beside its own; else they end the program.
    std::vector<std::string> configFaults;
};

// Reads the command line and the options file it names. Empty once the
// options are read; else the exit status (0 after --help or --version).
// With `collectFaults` (a reload), the options file's faults go to
// options.configFaults, as with --check-config, instead of ending it.
std::optional<int> ReadServeOptions(int argc, char** argv, ServeOptions& options,
                                    bool collectFaults = false);

// The configuration the options give: false with a message when the
// password file, or the TLS certificate or key, cannot be read or does not
// do (all the rest is filled in then too). A --tls-demo certificate is not
// made here but as the server starts.
bool ToServerConfig(const ServeOptions& options, ServerConfig& config, std::string& error);

}  // namespace tov::server
