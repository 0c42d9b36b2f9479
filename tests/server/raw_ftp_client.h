// A bare control-connection client for tests that send what the library never
// would: junk, overlong lines, silence.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace tov::server::testing {

class RawFtpClient {
public:
    ~RawFtpClient() {
        if (m_socket >= 0) close(m_socket);
    }
    bool Connect(const std::string& address, uint16_t port, int timeoutSeconds = 5) {
        m_socket = socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{timeoutSeconds, 0};
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &target.sin_addr);
        return connect(m_socket, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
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
    bool ClosedByPeer() {
        char c;
        return recv(m_socket, &c, 1, 0) == 0;
    }

private:
    int m_socket = -1;
};

}  // namespace tov::server::testing
