/*
 * Each thread connects, sends a request line and then field chunks without ever sending the blank
 * line that would end the head, and reconnects once a send fails or enough was offered. The
 * threads share only atomics, which the header's getters may read while the flood runs.
 */
#include "tests/soak/header_flood.h"

#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/raw_ftp_client.h"

namespace tov::soak {
namespace {

// What one connection offers at most: far beyond any sane request head.
constexpr int64_t kOffered = int64_t{16} << 20;

// Appends whole fields, so the chunk ends on a line end and may pass 16 KiB by part of a line.
std::string FieldChunk() {
    std::string chunk;
    while (chunk.size() < 16 * 1024) chunk += "X-Flood: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    return chunk;
}

}  // namespace

HeaderFlood::HeaderFlood(std::string server, uint16_t port, int connections)
    : m_server(std::move(server)), m_port(port) {
    for (int i = 0; i < connections; ++i) m_threads.emplace_back([this] { Flood(); });
}

HeaderFlood::~HeaderFlood() {
    m_stop = true;
    for (std::thread& thread : m_threads) thread.join();
}

void HeaderFlood::Flood() {
    const std::string fields = FieldChunk();
    const std::string request = "GET /metrics HTTP/1.1\r\n";
    while (!m_stop) {
        // Each send waits at most a second for room (SO_SNDTIMEO).
        const int fd = test::ConnectFrom("127.0.62.1", m_server, m_port, 1);
        if (fd < 0) continue;
        ++m_connections;
        int64_t sent = 0;
        // The first send carries the request line, the later ones the chunk. The limit is tested
        // before each addition, so `sent` may pass kOffered by up to one chunk.
        for (ssize_t n = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
             n > 0 && sent < kOffered && !m_stop;
             n = send(fd, fields.data(), fields.size(), MSG_NOSIGNAL)) {
            sent += n;
        }
        close(fd);
        m_bytes += sent;
        // A failed exchange reloads `most`, so the loop ends once this value is stored or another
        // thread has stored one at least as large.
        for (int64_t most = m_most; sent > most && !m_most.compare_exchange_weak(most, sent);) {
        }
    }
}

}  // namespace tov::soak
