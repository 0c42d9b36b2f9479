// A bare control-connection client for tests that send what the library never
// would: junk, overlong lines, silence.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tov::test {

// A TCP connection to address:port from the loopback address `from` (any
// when empty), with send and receive limits; -1 when it cannot be made.
inline int ConnectFrom(const std::string& from, const std::string& address, uint16_t port,
                       int timeoutSeconds = 5) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval limit{timeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if ((!from.empty() && (inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
                           bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)) ||
        inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The port a 227 reply names; 0 when it names none.
inline uint16_t PassivePort(const std::string& reply) {
    unsigned h1, h2, h3, h4, p1, p2;
    const size_t open = reply.find('(');
    if (open == std::string::npos || std::sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h1,
                                                 &h2, &h3, &h4, &p1, &p2) != 6) {
        return 0;
    }
    return static_cast<uint16_t>(p1 * 256 + p2);
}

class RawFtpClient {
public:
    RawFtpClient() = default;
    ~RawFtpClient() { Close(); }
    RawFtpClient(const RawFtpClient&) = delete;
    RawFtpClient& operator=(const RawFtpClient&) = delete;
    void Close() {
        if (m_socket >= 0) close(m_socket);
        m_socket = -1;
    }
    bool Connect(const std::string& address, uint16_t port, int timeoutSeconds = 5,
                 const std::string& from = {}) {
        Close();
        m_socket = ConnectFrom(from, address, port, timeoutSeconds);
        return m_socket >= 0;
    }
    // Connects from `from`, reads the greeting and logs in; the last reply.
    std::string LogIn(const std::string& address, uint16_t port, const std::string& from = {}) {
        if (!Connect(address, port, 5, from)) return "";
        const std::string greeting = ReadLine();
        if (greeting.substr(0, 4) != "220 ") return greeting;
        Command("USER aa");
        return Command("PASS zq");
    }
    bool Send(const std::string& text) {
        return send(m_socket, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // One reply line without its line end; empty when the connection closed
    // or the time limit passed.
    std::string ReadLine() {
        std::string line;
        char c;
        while (recv(m_socket, &c, 1, 0) == 1) {
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            line += c;
        }
        return "";
    }
    // Sends a command and returns the last line of its reply.
    std::string Command(const std::string& line) {
        if (!Send(line + "\r\n")) return "";
        std::string reply;
        do {
            reply = ReadLine();
        } while (reply.size() >= 4 && reply[3] == '-');
        return reply;
    }
    // Exactly `count` bytes, or fewer when the peer closes or the time limit passes.
    std::vector<uint8_t> ReadExact(size_t count) {
        std::vector<uint8_t> bytes(count);
        size_t have = 0;
        for (ssize_t got;
             have < count && (got = recv(m_socket, bytes.data() + have, count - have, 0)) > 0;) {
            have += static_cast<size_t>(got);
        }
        bytes.resize(have);
        return bytes;
    }
    // "address:port" of this end of the control connection, as the server's
    // log names the client; empty when not connected.
    std::string LocalEndpoint() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (m_socket < 0 ||
            getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            return "";
        }
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);
        return std::string(address) + ":" + std::to_string(ntohs(local.sin_port));
    }
    bool ClosedByPeer() {
        char c;
        return recv(m_socket, &c, 1, 0) == 0;
    }

private:
    int m_socket = -1;
};

}  // namespace tov::test
