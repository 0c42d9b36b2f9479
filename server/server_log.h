// The server's log: the configured sink, or standard error.
#pragma once

#include <asio/ip/tcp.hpp>
#include <string>

#include "server/server_config.h"

namespace tov::server {

void WriteLog(const ServerConfig& config, const std::string& line);

// "address:port", as log lines name a peer.
std::string DescribeEndpoint(const asio::ip::tcp::endpoint& endpoint);

}  // namespace tov::server
