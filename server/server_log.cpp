#include "server/server_log.h"

#include <iostream>
#include <mutex>

namespace tov::server {

void WriteLog(const ServerConfig& config, const std::string& line) {
    if (config.log) {
        config.log(line);
        return;
    }
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cerr << "tovdird: " << line << '\n';
}

}  // namespace tov::server
