// How log lines name a peer.
#pragma once

#include <asio/ip/tcp.hpp>
#include <string>

namespace tov::server {

// "address:port".
inline std::string DescribeEndpoint(const asio::ip::tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace tov::server
