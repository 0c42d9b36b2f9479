// The listener that one PASV opens: bound to the control connection's own
// address on a port of the configured range, it takes one data connection,
// and only from the control connection's peer; anyone else who connects is
// turned away. It closes once it has its connection or its time is up.
// Runs on the loop of its session; its handlers own it.
#pragma once

#include <asio.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "server/limits/passive_ports.h"
#include "server/net/server_config.h"

namespace tov::server {

class PassiveListener : public std::enable_shared_from_this<PassiveListener> {
public:
    using Connected = std::function<void(std::error_code, asio::ip::tcp::socket)>;
    // Told the address of each data connection refused for coming from
    // another host than the session's client.
    using Log = std::function<void(const std::string& from)>;

    // Null with `error` set when no port could be bound.
    static std::shared_ptr<PassiveListener> Open(const asio::any_io_executor& executor,
                                                 const asio::ip::address_v4& local,
                                                 const asio::ip::address_v4& peer,
                                                 PassivePortPool& ports, Milliseconds timeout,
                                                 Log log, std::error_code& error);
    PassiveListener(const asio::any_io_executor& executor, const asio::ip::address_v4& peer,
                    PassivePortPool& ports, Milliseconds timeout, Log log);
    ~PassiveListener();
    PassiveListener(const PassiveListener&) = delete;
    PassiveListener& operator=(const PassiveListener&) = delete;

    uint16_t Port() const { return m_port; }
    // Calls `done` once, on that loop: with the data connection, or with an
    // error when none came within the time limit, which starts again now.
    void WhenConnected(Connected done);
    // Closes everything; a pending `done` is dropped, not called.
    void Close();

private:
    bool Bind(const asio::ip::address_v4& local, std::error_code& error);
    bool BindPort(const asio::ip::address_v4& local, uint16_t port, std::error_code& error);
    void Arm();
    void AcceptNext();
    void Fail(std::error_code error);
    void StopListening();
    void Notify();

    asio::ip::tcp::acceptor m_acceptor;
    asio::steady_timer m_deadline;
    asio::ip::address_v4 m_peer;
    PassivePortPool& m_ports;
    Milliseconds m_timeout;
    Log m_log;
    uint16_t m_port = 0;
    std::optional<uint16_t> m_heldPort;
    asio::ip::tcp::endpoint m_from;  // of the connection being accepted
    asio::ip::tcp::socket m_data;
    bool m_connected = false;
    std::error_code m_failure;
    Connected m_done;
};

}  // namespace tov::server
