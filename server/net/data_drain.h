// The end of a data connection whose data has all been sent: it waits,
// within a time limit, for the client to close first, and closes only then.
// So the side that closes first, and keeps the connection's TIME_WAIT, is
// the client, whose ports are many, and not the server. Anything the client
// sends meanwhile is read and dropped, up to a bound. Over TLS it sends its
// close_notify and waits, within the same limit, for the client's. Its
// handlers own it.
#pragma once

#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <memory>

#include "server/net/server_config.h"

namespace tov::server {

class DataDrain : public std::enable_shared_from_this<DataDrain> {
public:
    using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

    DataDrain(asio::ip::tcp::socket socket, Milliseconds wait);
    DataDrain(std::unique_ptr<TlsStream> tls, Milliseconds wait);
    void Start();
    void CloseNow();

private:
    void ReadNext();

    std::unique_ptr<TlsStream> m_tls;  // null for a plain connection
    asio::ip::tcp::socket m_socket;
    asio::steady_timer m_deadline;
    Milliseconds m_wait;
    std::array<char, 512> m_buffer{};
    size_t m_dropped = 0;
};

}  // namespace tov::server
