// Connections held open without a word: `perAddress` from each of
// `addresses`, each reopened as soon as the server closes it, until the
// object goes away. What an attacker does to take a server's places.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_ftp_client.h"

namespace tov::test {

class Squatters {
public:
    Squatters(std::vector<std::string> addresses, int perAddress, std::string server, uint16_t port)
        : m_addresses(std::move(addresses)),
          m_perAddress(perAddress),
          m_server(std::move(server)),
          m_port(port),
          m_thread([this] { Run(); }) {}
    ~Squatters() {
        m_stop = true;
        m_thread.join();
    }
    Squatters(const Squatters&) = delete;
    Squatters& operator=(const Squatters&) = delete;

    // Connections opened so far, the first ones included.
    int Reopened() const { return m_reopened; }

private:
    void Run() {
        const size_t count = m_addresses.size() * static_cast<size_t>(m_perAddress);
        std::vector<pollfd> sockets(count, pollfd{-1, POLLIN, 0});
        std::vector<char> buffer(4096);
        while (!m_stop) {
            // Each connect may wait up to a second when the server's queue
            // is full, so stopping is looked at between them.
            for (size_t i = 0; i < count && !m_stop; ++i) {
                if (sockets[i].fd >= 0) continue;
                sockets[i].fd = ConnectFrom(m_addresses[i / static_cast<size_t>(m_perAddress)],
                                            m_server, m_port, 1);
                if (sockets[i].fd >= 0) ++m_reopened;
            }
            if (poll(sockets.data(), sockets.size(), 20) <= 0) continue;
            for (pollfd& socket : sockets) {
                if (socket.fd < 0 || socket.revents == 0) continue;
                if (recv(socket.fd, buffer.data(), buffer.size(), MSG_DONTWAIT) <= 0) {
                    close(socket.fd);
                    socket.fd = -1;
                }
            }
        }
        for (const pollfd& socket : sockets) {
            if (socket.fd >= 0) close(socket.fd);
        }
    }

    const std::vector<std::string> m_addresses;
    const int m_perAddress;
    const std::string m_server;
    const uint16_t m_port;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_reopened{0};
    std::thread m_thread;
};

}  // namespace tov::test
