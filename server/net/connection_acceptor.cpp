#include "server/net/connection_acceptor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/net/client_connection.h"
#include "server/protocol/replies.h"

namespace tov::server {
namespace {

// Pause after an accept that failed for want of descriptors or memory.
constexpr auto kStarvedPause = std::chrono::milliseconds(100);
// A connection that finds the server full waits this long, a few times, for
// a place: a session whose client has just left may not have ended yet.
constexpr auto kPlaceWait = std::chrono::milliseconds(20);
constexpr int kPlaceAttempts = 10;
// Connections waiting for a place at once; more are refused at once.
constexpr int kMaxWaiting = 16;

bool ForWantOfResources(const std::error_code& error) {
    const int code = error.value();
    return error.category() == asio::error::get_system_category() &&
           (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM);
}

// Errors of one connection that came and went before it was accepted.
bool Passing(const std::error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::interrupted ||
           error == asio::error::try_again || error == asio::error::would_block ||
           error.value() == EPROTO;
}

}  // namespace

void SendRefusal(int socket, const char* line) {
    (void)send(socket, line, std::strlen(line), MSG_NOSIGNAL | MSG_DONTWAIT);
}

ConnectionAcceptor::ConnectionAcceptor(IoContextPool& pool, std::shared_ptr<ServerContext> context)
    : m_pool(pool),
      m_context(std::move(context)),
      m_executor(pool.First().get_executor()),
      m_acceptor(m_executor),
      m_pause(m_executor) {}

ConnectionAcceptor::~ConnectionAcceptor() {
    if (m_reserve >= 0) close(m_reserve);
}

bool ConnectionAcceptor::Listen(const asio::ip::tcp::endpoint& endpoint, std::error_code& error) {
    (void)m_acceptor.open(endpoint.protocol(), error);
    if (!error) (void)m_acceptor.set_option(asio::socket_base::reuse_address(true), error);
    // Replies are small writes that must not wait for the peer's delayed
    // acknowledgement of the one before, so Nagle's algorithm is off. Set
    // here, once: the connections accepted inherit it.
    if (!error) (void)m_acceptor.set_option(asio::ip::tcp::no_delay(true), error);
    if (!error) (void)m_acceptor.bind(endpoint, error);
    if (!error) (void)m_acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) (void)m_acceptor.native_non_blocking(true, error);
    if (!error) m_port = m_acceptor.local_endpoint(error).port();
    if (error) return false;
    OpenReserve();
    return true;
}

void ConnectionAcceptor::OpenReserve() {
    if (m_reserve < 0) m_reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void ConnectionAcceptor::Start() {
    asio::dispatch(m_executor, [self = shared_from_this()] { self->AcceptNext(); });
}

void ConnectionAcceptor::Stop() {
    asio::dispatch(m_executor, [self = shared_from_this()] {
        self->m_stopped = true;
        std::error_code ignored;
        (void)self->m_acceptor.close(ignored);
        self->m_pause.cancel();
    });
}

void ConnectionAcceptor::AcceptNext() {
    if (m_stopped) return;
    try {
        // The socket is made for the loop its session will live on.
        m_acceptor.async_accept(
            m_pool.Next(), m_peer,
            [self = shared_from_this()](std::error_code error, asio::ip::tcp::socket socket) {
                self->OnAccept(error, std::move(socket));
            });
    } catch (const std::exception&) {
        // No memory for the next accept: try again after a pause.
        PauseAfter(std::make_error_code(std::errc::not_enough_memory));
    }
}

void ConnectionAcceptor::OnAccept(std::error_code error, asio::ip::tcp::socket socket) {
    if (m_stopped) return;
    if (error) {
        if (Passing(error)) {
            AcceptNext();
        } else {
            PauseAfter(error);
        }
        return;
    }
    if (m_starved) {
        m_starved = false;
        m_context->Log(LogEvent(LogLevel::Info, "accepting"));
    }
    try {
        if (m_peer.address().is_v4()) {
            Admit(std::make_shared<asio::ip::tcp::socket>(std::move(socket)), m_peer, 0);
        }
    } catch (const std::exception& e) {
        // The connection goes (its socket closes with it); the server goes on.
        m_context->Log(LogEvent(LogLevel::Error, "connection-dropped").Add("problem", e.what()));
    }
    AcceptNext();
}

void ConnectionAcceptor::PauseAfter(const std::error_code& error) {
    if (!m_starved) {
        m_starved = true;
        m_context->LogLimited(m_context->refusalLog,
                              LogEvent(LogLevel::Error, "accept-paused")
                                  .Add("problem", error.message())
                                  .Add("msg", "refusing connections until resources are free"));
    }
    if (ForWantOfResources(error)) RefuseWaitingClient();
    m_pause.expires_after(kStarvedPause);
    m_pause.async_wait([self = shared_from_this()](std::error_code waitError) {
        if (!waitError) self->AcceptNext();
    });
}

// Frees the reserve descriptor for a moment to take the waiting client off
// the queue with a reply, rather than leave it waiting with no answer.
void ConnectionAcceptor::RefuseWaitingClient() {
    if (m_reserve >= 0) {
        close(m_reserve);
        m_reserve = -1;
    }
    const int client = accept4(m_acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
        m_context->metrics->ConnectionRefused();
        SendRefusal(client, replies::kServerBusy);
        close(client);
    }
    OpenReserve();
}

void ConnectionAcceptor::Admit(const std::shared_ptr<asio::ip::tcp::socket>& socket,
                               const asio::ip::tcp::endpoint& peer, int attempt) {
    const uint32_t address = peer.address().to_v4().to_uint();
    const ConnectionAdmission::Result admitted = m_context->admission.TryAdmit(address);
    const ConnectionAdmission::Verdict verdict = admitted.verdict;
    const bool waited = attempt > 0;
    if (verdict == ConnectionAdmission::Verdict::Admitted) {
        if (waited) --m_waiting;
        // The oldest connection not logged in gave its place to this one.
        if (admitted.dropped != 0) {
            if (auto stranger = m_context->sessions.Find(admitted.dropped)) stranger->MakeWay();
        }
        ClientConnection::Begin(m_context, std::move(*socket), peer, admitted.ticket);
        return;
    }
    const bool mayWait = waited ? attempt < kPlaceAttempts : m_waiting < kMaxWaiting;
    if (mayWait) {
        if (!waited) ++m_waiting;
        auto timer = std::make_shared<asio::steady_timer>(m_executor, kPlaceWait);
        timer->async_wait(
            [self = shared_from_this(), socket, peer, attempt, timer](std::error_code error) {
                if (error || self->m_stopped) {
                    --self->m_waiting;
                    return;
                }
                self->Admit(socket, peer, attempt + 1);
            });
        return;
    }
    if (waited) --m_waiting;
    const bool serverFull = verdict == ConnectionAdmission::Verdict::ServerFull;
    std::error_code ignored;
    LogEvent refused(LogLevel::Warn, "connection-refused");
    refused.Add("client", peer.address().to_string());
    if (serverFull) {
        refused.Add("reason", "server-full").Add("max_clients", m_context->admission.MaxClients());
    } else {
        refused.Add("reason", "address-full")
            .Add("max_per_address", m_context->admission.MaxPerAddress());
    }
    m_context->LogLimited(m_context->refusalLog, refused);
    m_context->metrics->ConnectionRefused();
    SendRefusal(socket->native_handle(), serverFull ? replies::kServerFull : replies::kAddressFull);
    (void)socket->close(ignored);
}

}  // namespace tov::server
