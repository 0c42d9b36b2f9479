// The listening server: accepts clients on its address and serves all of
// them on a fixed pool of threads, within its bounds, and stops cleanly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "server/net/server_config.h"

namespace tov::server {

class DirectoryServer {
public:
    DirectoryServer();
    ~DirectoryServer();
    DirectoryServer(const DirectoryServer&) = delete;
    DirectoryServer& operator=(const DirectoryServer&) = delete;

    // Binds and starts accepting. False with a message when the address
    // cannot be used or the directory cannot be opened.
    bool Start(ServerConfig config, std::string& error);
    // The port bound (the chosen one when the configured port was 0).
    uint16_t Port() const { return m_port; }
    // The metrics endpoint's port, 0 when it serves none.
    uint16_t MetricsPort() const { return m_metricsPort; }
    // The bound on clients in force: --max-clients, or less when the
    // descriptor limit allows no more.
    int MaxClients() const { return m_maxClients; }
    // Applies what may change while serving, from `config`: the login (that
    // new sessions must give; live sessions keep theirs), the connections
    // per address and the places of those not logged in (places taken
    // stay), the idle and login timeouts and the log level. The rest of
    // `config` is not read. Does nothing before Start.
    void ApplyWhileServing(const ServerConfig& config);
    // Serves the metrics on `listen` ("ADDR:PORT") from now on, or nowhere
    // when it is empty. False with a message when it cannot be bound; the
    // metrics are then served where they were, if that can be bound again.
    bool ServeMetricsOn(const std::string& listen, std::string& error);
    // The TLS certificate and key new sessions are offered from now on;
    // live sessions keep theirs. False with a message when they do not do,
    // or when the server was started without TLS (which only a restart
    // turns on).
    bool SetTlsCertificate(const std::string& certificatePem, const std::string& keyPem,
                           std::string& error);
    // Tells every client the server is going away, closes all connections
    // and waits for every thread. Safe to call more than once.
    void Stop();

private:
    struct Running;
    bool OpenMetrics(Running& running, const std::string& address, uint16_t port,
                     std::string& error);
    void CloseMetrics(Running& running);

    std::unique_ptr<Running> m_running;
    uint16_t m_port = 0;
    uint16_t m_metricsPort = 0;
    std::string m_metricsListen;  // "ADDR:PORT" as given, empty when off
    int m_maxClients = 0;
    std::mutex m_stopMutex;
};

// Parses "ADDR:PORT" (dotted IPv4, port 0..65535).
bool ParseListenAddress(const std::string& text, std::string& address, uint16_t& port);

// The worker threads when none are configured: a few, after the processors.
int DefaultThreadCount();

}  // namespace tov::server
