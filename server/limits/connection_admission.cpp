#include "server/limits/connection_admission.h"

namespace tov::server {

ConnectionAdmission::Verdict ConnectionAdmission::TryAdmit(uint32_t address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_live >= m_maxClients) return Verdict::ServerFull;
    int& fromAddress = m_perAddress[address];
    if (fromAddress >= m_maxPerAddress) return Verdict::AddressFull;
    ++fromAddress;
    ++m_live;
    return Verdict::Admitted;
}

void ConnectionAdmission::Release(uint32_t address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_perAddress.find(address);
    if (it == m_perAddress.end()) return;
    --m_live;
    // Addresses without a session leave the table, which so stays as small
    // as the number of live sessions.
    if (--it->second == 0) m_perAddress.erase(it);
}

int ConnectionAdmission::Live() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_live;
}

}  // namespace tov::server
