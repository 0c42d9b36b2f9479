// The socket side of one client: reads command lines with a time limit,
// hands them to FtpServerSession and carries out what it asks for (replies,
// the passive listener, the data transfer, closing).
#pragma once

#include <netinet/in.h>

#include "server/server_config.h"
#include "server/store_pool.h"

namespace tov::server {

// Serves the control connection `socket` until the client leaves, goes
// silent, or `stopFd` becomes readable; closes the socket before returning.
void ServeClient(int socket, const sockaddr_in& peer, const ServerConfig& config, StorePool& stores,
                 int stopFd);

// Writes one line to the configured log (standard error by default).
void WriteLog(const ServerConfig& config, const std::string& line);

}  // namespace tov::server
