// The server's log: the configured sink, or standard error.
#pragma once

#include <string>

#include "server/server_config.h"

namespace tov::server {

void WriteLog(const ServerConfig& config, const std::string& line);

}  // namespace tov::server
