#include "server/service/metrics_endpoint.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>

namespace tov::server {
namespace {

// A scrape is small and rare: two threads answer them.
constexpr size_t kScrapeThreads = 2;
constexpr int kStartPolls = 5000;

}  // namespace

MetricsEndpoint::MetricsEndpoint() = default;

MetricsEndpoint::~MetricsEndpoint() { Stop(); }

bool MetricsEndpoint::Start(const std::string& address, uint16_t port,
                            const std::shared_ptr<const ServerMetrics>& metrics,
                            std::string& error) {
    auto http = std::make_unique<httplib::Server>();
    http->new_task_queue = [] { return new httplib::ThreadPool(kScrapeThreads); };
    // The library's default is SO_REUSEPORT, which would let a second
    // server share the address and answer half the scrapes; SO_REUSEADDR
    // only lets a restart bind while old connections linger.
    http->set_socket_options([](socket_t socket) {
        const int yes = 1;
        (void)setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http->set_read_timeout(5, 0);
    http->set_write_timeout(5, 0);
    http->Get("/metrics",
              [metrics](const httplib::Request& /*request*/, httplib::Response& response) {
                  response.set_content(metrics->Render(), "text/plain; version=0.0.4");
              });
    int bound = port;
    if (port == 0) {
        bound = http->bind_to_any_port(address);
    } else if (!http->bind_to_port(address, port)) {
        bound = -1;
    }
    if (bound <= 0) {
        error = "cannot serve metrics on " + address + ":" + std::to_string(port);
        return false;
    }
    m_port = static_cast<uint16_t>(bound);
    m_http = std::move(http);
    m_thread = std::thread([server = m_http.get()] { (void)server->listen_after_bind(); });
    // Stopping works only once the loop runs; Start returns when it does.
    for (int i = 0; i < kStartPolls && !m_http->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void MetricsEndpoint::Stop() {
    if (m_http == nullptr) return;
    m_http->stop();
    if (m_thread.joinable()) m_thread.join();
    m_http.reset();
}

}  // namespace tov::server
