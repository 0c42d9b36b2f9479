// Everything a running directory server needs to know.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/ftp_server_session.h"

namespace tov::server {

// Longest command line accepted; a RETR line with its request is 853 bytes.
inline constexpr size_t kMaxCommandLine = 2048;

using LogSink = std::function<void(const std::string& line)>;

struct ServerConfig {
    std::string listenAddress = "127.0.0.1";
    uint16_t port = 2121;  // 0 picks a free port
    Credentials credentials;
    // The database every connection opens: a file name or an SQLite URI.
    std::string database;
    // A client that sends no complete line for this long is dropped.
    int idleTimeoutSeconds = 60;
    // Waits for the data connection and for each send.
    int dataTimeoutSeconds = 10;
    int maxClients = 64;
    bool verbose = false;
    ResponseKeySource keys;  // empty: a random key for every response
    LogSink log;             // empty: standard error
};

}  // namespace tov::server
