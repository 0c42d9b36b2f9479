// Requests to the metrics endpoint whose header fields never end: each of
// `connections` sends field after field until the server cuts it off, then
// starts again, until the object goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tov::soak {

class HeaderFlood {
public:
    HeaderFlood(std::string server, uint16_t port, int connections);
    ~HeaderFlood();
    HeaderFlood(const HeaderFlood&) = delete;
    HeaderFlood& operator=(const HeaderFlood&) = delete;

    int64_t BytesSent() const { return m_bytes; }
    int64_t Connections() const { return m_connections; }
    // The most bytes one connection got through before it was cut off.
    int64_t MostInOne() const { return m_most; }

private:
    void Flood();

    const std::string m_server;
    const uint16_t m_port;
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_bytes{0};
    std::atomic<int64_t> m_connections{0};
    std::atomic<int64_t> m_most{0};
    std::vector<std::thread> m_threads;
};

}  // namespace tov::soak
