// Which connections the server takes on: a bound on live sessions and one on
// the sessions of each source address. A session holds its place from
// admission until it ends, and gives it back at once when it does.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace tov::server {

class ConnectionAdmission {
public:
    enum class Verdict { Admitted, ServerFull, AddressFull };

    ConnectionAdmission(int maxClients, int maxPerAddress)
        : m_maxClients(maxClients), m_maxPerAddress(maxPerAddress) {}

    // `address` is an IPv4 address in network byte order.
    Verdict TryAdmit(uint32_t address);
    void Release(uint32_t address);

    int Live() const;
    int MaxClients() const { return m_maxClients; }

private:
    const int m_maxClients;
    const int m_maxPerAddress;
    mutable std::mutex m_mutex;
    int m_live = 0;
    std::unordered_map<uint32_t, int> m_perAddress;
};

}  // namespace tov::server
