// Reply lines read with poll, so that an attacker waiting for a slowed
// reply notices at once when the soak ends.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>

namespace tov::soak {

// The next line on `fd` without its line end; empty when the peer closed,
// `limit` passed or `stop` was set.
inline std::string NextLine(int fd, const std::atomic<bool>& stop,
                            std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (!stop && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char c = 0;
        if (recv(fd, &c, 1, 0) != 1) return "";
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        line += c;
    }
    return "";
}

}  // namespace tov::soak
