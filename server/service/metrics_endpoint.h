// Serves the server's counters over HTTP, GET /metrics, in the Prometheus
// text format, on a thread of its own apart from the serving threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "server/service/server_metrics.h"

namespace httplib {
class Server;
}

namespace tov::server {

class MetricsEndpoint {
public:
    MetricsEndpoint();
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Binds address:port (port 0: any free port) and starts serving;
    // false with a message when the address cannot be used.
    bool Start(const std::string& address, uint16_t port,
               const std::shared_ptr<const ServerMetrics>& metrics, std::string& error);
    uint16_t Port() const { return m_port; }
    // Stops serving and waits for its thread. Safe to call more than once.
    void Stop();

private:
    std::unique_ptr<httplib::Server> m_http;
    std::thread m_thread;
    uint16_t m_port = 0;
};

}  // namespace tov::server
