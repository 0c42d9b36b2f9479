/*
 * Passes log lines to the configured sink unchanged, or writes them with a prefix to standard
 * error.
 */
#include "server/server_log.h"

#include <iostream>
#include <mutex>

namespace tov::server {

void WriteLog(const ServerConfig& config, const std::string& line) {
    if (config.log) {
        config.log(line);
        return;
    }
    // Keeps lines from several threads whole; a configured sink is called without this lock.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cerr << "tovdird: " << line << '\n';
}

std::string DescribeEndpoint(const asio::ip::tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace tov::server
