/*
 * Binds a port, then accepts until the expected peer connects, the limit passes or accepting
 * fails. The connection may come before or after WhenConnected is called, so the outcome is stored
 * in members and Notify delivers it once there is a callback to take it. StopListening is the
 * common end of these paths and returns the port to the pool. There is no lock: everything but
 * Open's setup relies on running on the executor's loop.
 */
#include "server/net/passive_listener.h"

#include <algorithm>

#include "server/net/endpoint_text.h"

namespace tov::server {
namespace {

// Ports of the range tried for one PASV before it is refused; others may be
// held by other programs.
constexpr size_t kPortAttempts = 32;

}  // namespace

std::shared_ptr<PassiveListener> PassiveListener::Open(const asio::any_io_executor& executor,
                                                       const asio::ip::address_v4& local,
                                                       const asio::ip::address_v4& peer,
                                                       PassivePortPool& ports, Milliseconds timeout,
                                                       Log log, std::error_code& error) {
    auto listener =
        std::make_shared<PassiveListener>(executor, peer, ports, timeout, std::move(log));
    if (!listener->Bind(local, error)) return nullptr;
    // The limit runs from here on, so a client that never goes on to a transfer does not hold the
    // port for good.
    listener->Arm();
    listener->AcceptNext();
    return listener;
}

PassiveListener::PassiveListener(const asio::any_io_executor& executor,
                                 const asio::ip::address_v4& peer, PassivePortPool& ports,
                                 Milliseconds timeout, Log log)
    : m_acceptor(executor),
      m_deadline(executor),
      m_peer(peer),
      m_ports(ports),
      m_timeout(timeout),
      m_log(std::move(log)),
      m_data(executor) {}

// The acceptor and the timer close themselves; the port goes back to the pool.
PassiveListener::~PassiveListener() {
    try {
        if (m_heldPort) m_ports.Release(*m_heldPort);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a lock that fails leaves the port held
    }
}

bool PassiveListener::Bind(const asio::ip::address_v4& local, std::error_code& error) {
    if (m_ports.Range().Ephemeral()) return BindPort(local, 0, error);
    const size_t attempts = std::min(kPortAttempts, m_ports.Range().Size());
    // Set beforehand for the case that the pool has no port to give on the first turn; later turns
    // leave the last bind error. A range whose Size() is 10 gets at most 10 tries, one of 100 gets
    // 32.
    error = std::make_error_code(std::errc::address_in_use);
    for (size_t i = 0; i < attempts; ++i) {
        const std::optional<uint16_t> port = m_ports.Take();
        if (!port) return false;
        m_heldPort = port;
        if (BindPort(local, *port, error)) return true;
        StopListening();
    }
    return false;
}

bool PassiveListener::BindPort(const asio::ip::address_v4& local, uint16_t port,
                               std::error_code& error) {
    const asio::ip::tcp::endpoint endpoint(local, port);
    // Address reuse lets a port of the range serve again while connections
    // it accepted earlier linger.
    (void)m_acceptor.open(endpoint.protocol(), error);
    if (!error) (void)m_acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) (void)m_acceptor.bind(endpoint, error);
    if (!error) (void)m_acceptor.listen(4, error);
    // Only a port the kernel picked needs asking for.
    if (!error) m_port = port != 0 ? port : m_acceptor.local_endpoint(error).port();
    // The acceptor must be closed again here, since the next attempt opens the same object and
    // opening an open one fails.
    if (error) {
        std::error_code ignored;
        (void)m_acceptor.close(ignored);
        return false;
    }
    return true;
}

void PassiveListener::Arm() {
    m_deadline.expires_after(m_timeout);
    m_deadline.async_wait([self = shared_from_this()](std::error_code error) {
        if (error == asio::error::operation_aborted || self->m_connected || self->m_failure) return;
        // WhenConnected may arm the timer again when the old expiry is already queued, and that
        // handler then arrives without an error. With a limit of 10 s, armed at 0 and again at
        // 10.001 s, the expiry reads 20.001 s, so the stale handler returns here.
        if (self->m_deadline.expiry() > asio::steady_timer::clock_type::now()) return;
        self->Fail(std::make_error_code(std::errc::timed_out));
    });
}

void PassiveListener::AcceptNext() {
    m_acceptor.async_accept(
        m_from, [self = shared_from_this()](std::error_code error, asio::ip::tcp::socket socket) {
            // An accept that completed just before the listener was closed still gets here; its
            // socket is dropped.
            if (!self->m_acceptor.is_open() || self->m_connected) return;
            if (error == asio::error::connection_aborted || error == asio::error::interrupted) {
                self->AcceptNext();
                return;
            }
            if (error) {
                self->Fail(error);
                return;
            }
            const asio::ip::tcp::endpoint& from = self->m_from;
            // Compares the address only, as the peer's data port is not known. A stranger does not
            // restart the deadline.
            if (!from.address().is_v4() || from.address().to_v4() != self->m_peer) {
                self->m_log(DescribeEndpoint(from));
                std::error_code ignored;
                (void)socket.close(ignored);
                self->AcceptNext();
                return;
            }
            self->m_data = std::move(socket);
            self->m_connected = true;
            self->StopListening();
            self->Notify();
        });
}

void PassiveListener::WhenConnected(Connected done) {
    m_done = std::move(done);
    // The outcome may already be there, as a client can connect before the callback is set.
    if (m_connected || m_failure) {
        Notify();
        return;
    }
    Arm();
}

void PassiveListener::Fail(std::error_code error) {
    m_failure = error;
    StopListening();
    Notify();
}

void PassiveListener::Notify() {
    if (!m_done) return;
    // Taken out before the call, so that it runs at most once even if it calls back into this
    // object.
    Connected done = std::move(m_done);
    m_done = nullptr;
    done(m_connected ? std::error_code{} : m_failure, std::move(m_data));
}

void PassiveListener::StopListening() {
    std::error_code ignored;
    (void)m_acceptor.close(ignored);
    m_deadline.cancel();
    // Released only after the acceptor is closed, so that the next taker can bind it. Clearing
    // m_heldPort keeps the destructor, or a second call, from releasing a port that may by then
    // belong to another listener.
    if (m_heldPort) m_ports.Release(*m_heldPort);
    m_heldPort.reset();
}

void PassiveListener::Close() {
    // Dropped first, which also frees whatever the callback holds.
    m_done = nullptr;
    StopListening();
    std::error_code ignored;
    (void)m_data.close(ignored);
}

}  // namespace tov::server
