#include "server/limits/login_throttle.h"

#include <algorithm>

namespace tov::server {
namespace {

constexpr uint32_t NetworkOf(uint32_t address) { return address & 0xFFFFFF00U; }

constexpr int kMaxUnplaced = 1'000;

}  // namespace

LoginThrottle::LoginThrottle(Policy policy)
    : m_policy(policy),
      m_addresses(policy.maxAddresses, policy.memory, policy.freeFailures),
      m_networks(policy.maxAddresses, policy.memory, policy.freeFailures) {}

LoginThrottle::Duration LoginThrottle::DelayAfter(int failures) const {
    const int beyond = failures - m_policy.freeFailures;
    if (beyond < 0) return Duration::zero();
    Duration delay = m_policy.firstDelay;
    for (int i = 0; i < beyond && delay < m_policy.maxDelay; ++i) delay *= 2;
    return std::min(delay, m_policy.maxDelay);
}

LoginThrottle::Duration LoginThrottle::DelayFor(uint32_t address, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (now - m_unplaced.last >= m_policy.memory) m_unplaced.failures = 0;
    int own = m_addresses.Failures(address, now);
    const bool proven = m_proven.count(address) != 0;
    // An address the table does not know may be one it forgot.
    if (own == 0 && !proven) own = m_unplaced.failures;
    const int network = proven ? 0 : m_networks.Failures(NetworkOf(address), now);
    Duration delay = DelayAfter(std::max(own, network));
    if (delay == Duration::zero()) return delay;
    // Slowed attempts take turns: each is given a time of its own, spaced
    // so that all of them together keep the pace of one address. The wait
    // stays bounded by the connections that can be waiting at once.
    const Clock::time_point judged = std::max(now + delay, m_nextSlowed);
    m_nextSlowed = judged + m_policy.maxDelay / std::max(1, m_policy.slowedPerMaxDelay);
    return std::chrono::ceil<Duration>(judged - now);
}

int LoginThrottle::RecordFailure(uint32_t address, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_proven.erase(address);
    const FailureTable::Counted network = m_networks.Count(NetworkOf(address), now);
    Forgotten(network.forgotten + (network.failures == 0 ? 1 : 0), now);
    const FailureTable::Counted own = m_addresses.Count(address, now);
    Forgotten(own.forgotten + (own.failures == 0 ? 1 : 0), now);
    return own.failures != 0 ? own.failures : m_unplaced.failures;
}

void LoginThrottle::Forgotten(int failures, Clock::time_point now) {
    if (failures == 0) return;
    if (now - m_unplaced.last >= m_policy.memory) m_unplaced.failures = 0;
    m_unplaced.failures = std::min(kMaxUnplaced, m_unplaced.failures + failures);
    m_unplaced.last = now;
}

void LoginThrottle::RecordSuccess(uint32_t address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The address knows the password: its own failures were mistakes, not
    // guesses, and stop counting against its network too.
    m_networks.Reduce(NetworkOf(address), m_addresses.Take(address));
    // Full: start again rather than grow; a host forgotten here is slowed
    // by its network's failures only until its next login.
    if (m_proven.size() >= m_policy.maxAddresses) m_proven.clear();
    m_proven.insert(address);
}

size_t LoginThrottle::Slowed(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_addresses.CountFrom(m_policy.freeFailures, now);
}

void LoginThrottle::SetSlowedPerMaxDelay(int attempts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_policy.slowedPerMaxDelay = attempts;
}

size_t LoginThrottle::Tracked() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_addresses.Size();
}

}  // namespace tov::server
