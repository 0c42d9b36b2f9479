// The listening socket: accepts control connections without end, admits
// each within the server's bounds or turns it away with 421, and gives each
// admitted one a session on the next serving thread. When descriptors run out
// it refuses the waiting client with the help of a reserve descriptor and
// pauses before the next accept, instead of trying again at once; each such
// episode is logged once.
#pragma once

#include <asio.hpp>
#include <memory>
#include <string>
#include <system_error>

#include "server/net/io_context_pool.h"
#include "server/net/server_context.h"

namespace tov::server {

class ConnectionAcceptor : public std::enable_shared_from_this<ConnectionAcceptor> {
public:
    // Runs on the pool's first loop; sessions go to each loop in turn.
    ConnectionAcceptor(IoContextPool& pool, std::shared_ptr<ServerContext> context);
    ~ConnectionAcceptor();
    ConnectionAcceptor(const ConnectionAcceptor&) = delete;
    ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;

    bool Listen(const asio::ip::tcp::endpoint& endpoint, std::error_code& error);
    uint16_t Port() const { return m_port; }
    void Start();
    // Stops accepting; from any thread.
    void Stop();

private:
    void AcceptNext();
    void OnAccept(std::error_code error, asio::ip::tcp::socket socket);
    void PauseAfter(const std::error_code& error);
    void Admit(const std::shared_ptr<asio::ip::tcp::socket>& socket,
               const asio::ip::tcp::endpoint& peer, int attempt);
    void RefuseWaitingClient();
    void OpenReserve();

    IoContextPool& m_pool;
    std::shared_ptr<ServerContext> m_context;
    asio::io_context::executor_type m_executor;
    asio::ip::tcp::acceptor m_acceptor;
    asio::ip::tcp::endpoint m_peer;  // of the connection being accepted
    asio::steady_timer m_pause;
    uint16_t m_port = 0;
    int m_reserve = -1;
    bool m_starved = false;
    bool m_stopped = false;
    int m_waiting = 0;
};

// Sends a one-line refusal on a connection that is then closed; never waits.
void SendRefusal(int socket, const char* line);

}  // namespace tov::server
