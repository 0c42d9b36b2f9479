// The metrics endpoint's sockets, on one of the server's own loops: at most
// kMetricsConnections at once (one past that closes the oldest), each read
// for one request head of at most kMaxRequestHead bytes within a deadline,
// answered (metrics_reply.h) within another, and closed. A connection keeps
// nothing once it is closed, and no scrape waits for another.
#pragma once

#include <array>
#include <asio.hpp>
#include <deque>
#include <memory>
#include <string>

#include "server/service/http_request_head.h"
#include "server/service/server_metrics.h"

namespace tov::server {

class MetricsListener : public std::enable_shared_from_this<MetricsListener> {
public:
    // Binds `endpoint` on `io`. SO_REUSEADDR lets a restart bind while old
    // connections linger; without SO_REUSEPORT a second server cannot
    // share the address. Null with `error` when it cannot be bound.
    static std::shared_ptr<MetricsListener> Open(asio::io_context& io,
                                                 const asio::ip::tcp::endpoint& endpoint,
                                                 std::shared_ptr<const ServerMetrics> metrics,
                                                 std::error_code& error);

    MetricsListener(asio::io_context& io, std::shared_ptr<const ServerMetrics> metrics);
    uint16_t Port() const { return m_port; }
    void Start();
    // Closes the listener and every connection; from any thread.
    void Stop();

private:
    class Connection;
    void Accept();
    void Admit(asio::ip::tcp::socket socket);

    asio::ip::tcp::acceptor m_acceptor;
    asio::steady_timer m_retry;  // after an accept failed (descriptors run out)
    const std::shared_ptr<const ServerMetrics> m_metrics;
    std::deque<std::weak_ptr<Connection>> m_live;  // the oldest first
    uint16_t m_port = 0;
    bool m_stopped = false;
};

}  // namespace tov::server
