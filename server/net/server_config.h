// Everything a running directory server needs to know.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "server/limits/passive_ports.h"
#include "server/protocol/exchange.h"
#include "server/protocol/ftp_server_session.h"
#include "server/service/server_log.h"
#include "server/service/server_metrics.h"

namespace tov::server {

using Milliseconds = std::chrono::milliseconds;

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
    // Of those, connections not logged in yet at once; 0: half of maxClients.
    int maxUnauthenticated = 0;
    // Events below this level are left out (server_log.h).
    LogLevel logLevel = LogLevel::Info;
    ResponseKeySource keys;  // empty: a random key for every response
    LogSink log;             // empty: standard error
    // Where the counters go; empty: the server keeps its own.
    std::shared_ptr<ServerMetrics> metrics;
    // Where they are served over HTTP (metrics_listener.h); empty: nowhere.
    std::string metricsAddress;
    uint16_t metricsPort = 0;  // 0 picks a free port

    // Threads that run every connection; 0: a few, after the processor count.
    // As many again talk to the database.
    int threads = 0;
    // A lookup the directory has not answered within this gets "451" at
    // once; a PostgreSQL statement is ended by the database after it too.
    Milliseconds queryTimeout{3'000};
    // Time from connecting to a completed login; lines sent meanwhile do not extend it.
    Milliseconds loginTimeout{30'000};
    // Connections at once from one source address.
    int maxPerAddress = 16;
    // Ports of the passive listeners.
    PortRange passivePorts = kDefaultPassivePorts;
    // How long a finished data connection waits for the client to close it
    // first, so that the closing side's TIME_WAIT stays with the client.
    Milliseconds dataCloseWait{2'000};
    // Failed logins from one address before each further attempt is delayed,
    // the first delay (doubled for each further failure) and its cap.
    int freeLoginFailures = 3;
    Milliseconds loginDelayFirst{250};
    Milliseconds loginDelayCap{8'000};
    // How long failures of an address are remembered after its last one.
    Milliseconds loginFailureMemory{std::chrono::minutes(15)};

    // TLS (RFC 4217), on when a certificate is given: its chain and its
    // private key, in PEM. A login must then come after AUTH TLS unless
    // tlsOptional, and each data connection must resume its control
    // connection's TLS session unless tlsDataReuseOptional.
    std::string tlsCertificatePem;
    std::string tlsKeyPem;
    bool tlsOptional = false;
    bool tlsDataReuseOptional = false;
};

// Counters labelled with the exchange kinds and outcomes of the protocol.
inline std::shared_ptr<ServerMetrics> NewServerMetrics() {
    return std::make_shared<ServerMetrics>(
        ExchangeLabels{{std::begin(kExchangeKindNames), std::end(kExchangeKindNames)},
                       {std::begin(kExchangeOutcomeNames), std::end(kExchangeOutcomeNames)}});
}

}  // namespace tov::server
