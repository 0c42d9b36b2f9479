#include "server/limits/login_throttle.h"

#include <algorithm>
#include <vector>

namespace tov::server {

LoginThrottle::Duration LoginThrottle::DelayFor(uint32_t address, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(address);
    if (it == m_entries.end()) return Duration::zero();
    if (now - it->second.last >= m_policy.memory) {
        m_entries.erase(it);
        return Duration::zero();
    }
    const int beyond = it->second.failures - m_policy.freeFailures;
    if (beyond < 0) return Duration::zero();
    Duration delay = m_policy.firstDelay;
    for (int i = 0; i < beyond && delay < m_policy.maxDelay; ++i) delay *= 2;
    return std::min(delay, m_policy.maxDelay);
}

int LoginThrottle::RecordFailure(uint32_t address, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(address);
    if (it == m_entries.end()) {
        MakeRoom(now);
        it = m_entries.emplace(address, Entry{}).first;
    } else if (now - it->second.last >= m_policy.memory) {
        it->second.failures = 0;
    }
    Entry& entry = it->second;
    // Saturates far above the point where the delay reaches its cap.
    if (entry.failures < 1'000) ++entry.failures;
    entry.last = now;
    return entry.failures;
}

void LoginThrottle::RecordSuccess(uint32_t address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.erase(address);
}

size_t LoginThrottle::Tracked() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

// Called with the lock held, before a new address is added.
void LoginThrottle::MakeRoom(Clock::time_point now) {
    if (m_entries.size() < m_policy.maxAddresses) return;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        it = now - it->second.last >= m_policy.memory ? m_entries.erase(it) : std::next(it);
    }
    if (m_entries.size() < m_policy.maxAddresses) return;
    // Still full of recent failures: the older half goes, so this costs a
    // scan only once per half a table of new addresses.
    std::vector<Clock::time_point> times;
    times.reserve(m_entries.size());
    for (const auto& [address, entry] : m_entries) times.push_back(entry.last);
    auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    const Clock::time_point cut = *middle;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        it = it->second.last <= cut ? m_entries.erase(it) : std::next(it);
    }
}

}  // namespace tov::server
