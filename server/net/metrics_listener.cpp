/*
 * Accepts scrapes on one loop and hands each socket to a Connection, which reads until the request
 * head is no longer incomplete, writes one reply and closes. The listener keeps only weak
 * references: a connection lives through its own pending handlers, so closing its socket and
 * cancelling its timer lets it go. Open binds and Start begins accepting. Start and Stop dispatch
 * to the loop that runs the handlers, so the stopped flag and the list of connections need no
 * lock.
 */
#include "server/net/metrics_listener.h"

#include <algorithm>
#include <chrono>

#include "server/limits/descriptor_budget.h"
#include "server/service/metrics_reply.h"

namespace tov::server {
namespace {

// A scraper sends its request at once and reads the reply at once.
constexpr auto kReadTime = std::chrono::seconds(5);
constexpr auto kWriteTime = std::chrono::seconds(5);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

}  // namespace

class MetricsListener::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::ip::tcp::socket socket, std::shared_ptr<const ServerMetrics> metrics)
        : m_socket(std::move(socket)),
          m_deadline(m_socket.get_executor()),
          m_metrics(std::move(metrics)) {}

    void Start() {
        ArmDeadline(kReadTime);
        Read();
    }

    // May run more than once, from the deadline, the listener or a finished write. Closing the
    // socket makes a pending read or write complete with an error, and its handler then calls this
    // again, which changes nothing more.
    void Close() {
        std::error_code ignored;
        (void)m_socket.close(ignored);
        m_deadline.cancel();
    }

private:
    // Setting a new expiry cancels the wait still pending, whose handler then gets an error and
    // leaves the socket open; so the write limit replaces the read limit. Read does not arm it
    // again, so a client that sends its head in small pieces has five seconds for the whole of it.
    void ArmDeadline(std::chrono::seconds limit) {
        m_deadline.expires_after(limit);
        m_deadline.async_wait([self = shared_from_this()](std::error_code error) {
            if (!error) self->Close();
        });
    }

    void Read() {
        // Appends behind what has come so far: after a first piece of 100 bytes, the next read may
        // fill kMaxRequestHead - 100 bytes from offset 100, and the head is parsed again from its
        // start.
        m_socket.async_read_some(asio::buffer(m_head.data() + m_size, m_head.size() - m_size),
                                 [self = shared_from_this()](std::error_code error, size_t length) {
                                     if (error) {
                                         self->Close();
                                         return;
                                     }
                                     self->m_size += length;
                                     const RequestHead head = ReadRequestHead(
                                         std::string_view(self->m_head.data(), self->m_size));
                                     if (head.state == RequestHead::State::Incomplete) {
                                         self->Read();
                                         return;
                                     }
                                     self->Respond(MetricsReply(head, *self->m_metrics));
                                 });
    }

    void Respond(std::string reply) {
        // Kept in a member because the write only refers to the bytes, which must last until its
        // handler runs.
        m_reply = std::move(reply);
        ArmDeadline(kWriteTime);
        asio::async_write(m_socket, asio::buffer(m_reply),
                          [self = shared_from_this()](std::error_code error, size_t /*length*/) {
                              if (!error) {
                                  std::error_code ignored;
                                  (void)self->m_socket.shutdown(
                                      asio::ip::tcp::socket::shutdown_send, ignored);
                              }
                              self->Close();
                          });
    }

    asio::ip::tcp::socket m_socket;
    asio::steady_timer m_deadline;
    const std::shared_ptr<const ServerMetrics> m_metrics;
    std::array<char, kMaxRequestHead> m_head{};
    size_t m_size = 0;
    std::string m_reply;
};

std::shared_ptr<MetricsListener> MetricsListener::Open(asio::io_context& io,
                                                       const asio::ip::tcp::endpoint& endpoint,
                                                       std::shared_ptr<const ServerMetrics> metrics,
                                                       std::error_code& error) {
    auto listener = std::make_shared<MetricsListener>(io, std::move(metrics));
    asio::ip::tcp::acceptor& acceptor = listener->m_acceptor;
    (void)acceptor.open(endpoint.protocol(), error);
    // Each step runs only if those before it succeeded, so `error` keeps the first failure;
    // returning null then destroys the listener and its acceptor with it.
    if (!error) (void)acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) (void)acceptor.bind(endpoint, error);
    if (!error) (void)acceptor.listen(kMetricsConnections, error);
    if (error) return nullptr;
    // Asked of the socket because `endpoint` may carry port 0, for which the system picks one.
    const asio::ip::tcp::endpoint bound = acceptor.local_endpoint(error);
    if (error) return nullptr;
    listener->m_port = bound.port();
    return listener;
}

MetricsListener::MetricsListener(asio::io_context& io, std::shared_ptr<const ServerMetrics> metrics)
    : m_acceptor(io), m_retry(io), m_metrics(std::move(metrics)) {}

void MetricsListener::Start() {
    asio::dispatch(m_acceptor.get_executor(), [self = shared_from_this()] { self->Accept(); });
}

void MetricsListener::Accept() {
    if (m_stopped) return;
    m_acceptor.async_accept(
        [self = shared_from_this()](std::error_code error, asio::ip::tcp::socket socket) {
            if (self->m_stopped || error == asio::error::operation_aborted) return;
            if (!error) {
                self->Admit(std::move(socket));
                self->Accept();
                return;
            }
            // Out of descriptors, most likely: try again shortly, not at once.
            self->m_retry.expires_after(kAcceptRetry);
            // If Stop comes after this wait has expired but before its handler runs, Accept still
            // returns on the flag.
            self->m_retry.async_wait([self](std::error_code waited) {
                if (!waited) self->Accept();
            });
        });
}

void MetricsListener::Admit(asio::ip::tcp::socket socket) {
    // Drops the connections that have ended first, so that a living one is closed only when the
    // places are really taken. The list then never grows past the limit: full with
    // kMetricsConnections entries, it loses its front one before the new one is added.
    m_live.erase(
        std::remove_if(m_live.begin(), m_live.end(),
                       [](const std::weak_ptr<Connection>& live) { return live.expired(); }),
        m_live.end());
    if (m_live.size() >= static_cast<size_t>(kMetricsConnections)) {
        // The oldest has had the most time to send its request.
        if (auto oldest = m_live.front().lock()) oldest->Close();
        m_live.pop_front();
    }
    auto connection = std::make_shared<Connection>(std::move(socket), m_metrics);
    // Only a weak reference stays here; the handlers that Start sets up hold the connection from
    // then on.
    m_live.push_back(connection);
    connection->Start();
}

void MetricsListener::Stop() {
    asio::dispatch(m_acceptor.get_executor(), [self = shared_from_this()] {
        // Set before the close, so that an accept that had already completed drops its socket
        // instead of admitting it.
        self->m_stopped = true;
        std::error_code ignored;
        (void)self->m_acceptor.close(ignored);
        self->m_retry.cancel();
        for (const auto& live : self->m_live) {
            if (auto connection = live.lock()) connection->Close();
        }
        self->m_live.clear();
    });
}

}  // namespace tov::server
