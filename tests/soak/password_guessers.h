// Password guessing from thousands of source addresses in turn, so that no
// one address fails often: `connections` at once, a new connection and a
// new address for each guess, until the object goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tov::soak {

class PasswordGuessers {
public:
    // Addresses 127.28.N.1 to 127.28.N.254 for N from 0, `addresses` in all.
    PasswordGuessers(std::string server, uint16_t port, int connections, int addresses);
    ~PasswordGuessers();
    PasswordGuessers(const PasswordGuessers&) = delete;
    PasswordGuessers& operator=(const PasswordGuessers&) = delete;

    // Wrong passwords the server judged (530), and connections it took.
    int64_t Judged() const { return m_judged; }
    int64_t Connections() const { return m_connections; }
    // The source address of the `turn`th guess.
    static std::string Source(int64_t turn, int addresses);

private:
    void Guess();

    const std::string m_server;
    const uint16_t m_port;
    const int m_addresses;
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_turn{0};
    std::atomic<int64_t> m_judged{0};
    std::atomic<int64_t> m_connections{0};
    std::vector<std::thread> m_threads;
};

}  // namespace tov::soak
