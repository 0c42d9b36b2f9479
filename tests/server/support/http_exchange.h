// One HTTP exchange by hand, for the metrics endpoint: sends exactly the
// bytes given and reads the reply until the server closes.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/support/raw_ftp_client.h"

namespace tov::test {

// The whole reply to `request`; empty when nothing could be sent.
inline std::string HttpExchange(const std::string& address, uint16_t port,
                                const std::string& request) {
    const int fd = ConnectFrom({}, address, port);
    if (fd < 0) return {};
    std::string reply;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            reply.append(buffer, static_cast<size_t>(got));
        }
    }
    close(fd);
    return reply;
}

// The body of a 200 reply to GET `path`; empty for any other reply.
inline std::string HttpGet(const std::string& address, uint16_t port, const std::string& path) {
    const std::string reply =
        HttpExchange(address, port, "GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\n\r\n");
    const size_t body = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 200 ", 0) != 0 || body == std::string::npos) return {};
    return reply.substr(body + 4);
}

}  // namespace tov::test
