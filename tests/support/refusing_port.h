// A loopback address:port where a socket is bound but nothing listens, so
// every connection attempt to it is refused at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tov::test {

struct RefusingPort {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    bool ok = false;

    explicit RefusingPort(const char* host = "127.0.0.1") {
        address.sin_family = AF_INET;
        socklen_t len = sizeof address;
        ok = fd >= 0 && inet_pton(AF_INET, host, &address.sin_addr) == 1 &&
             bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) == 0;
    }
    ~RefusingPort() {
        if (fd >= 0) close(fd);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
};

}  // namespace tov::test
