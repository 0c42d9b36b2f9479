// The end of a data connection whose data has all been sent: it waits,
// within a time limit, for the client to close first, and closes only then.
// So the side that closes first, and keeps the connection's TIME_WAIT, is
// the client, whose ports are many, and not the server. Anything the client
// sends meanwhile is read and dropped, up to a bound. Its handlers own it.
#pragma once

#include <array>
#include <asio.hpp>
#include <memory>

#include "server/net/server_config.h"

namespace tov::server {

class DataDrain : public std::enable_shared_from_this<DataDrain> {
public:
    DataDrain(asio::ip::tcp::socket socket, Milliseconds wait);
    void Start();
    void CloseNow();

private:
    void ReadNext();

    asio::ip::tcp::socket m_socket;
    asio::steady_timer m_deadline;
    Milliseconds m_wait;
    std::array<char, 512> m_buffer{};
    size_t m_dropped = 0;
};

}  // namespace tov::server
