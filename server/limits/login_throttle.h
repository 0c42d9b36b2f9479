// Slows password guessing across connections: per source address, once a
// few logins have failed, each further attempt waits before it is judged,
// the wait doubling with every failure up to a cap. An address is forgotten
// some time after its last failure, and the table has a bound, so neither
// time nor many addresses make it grow without end. Pure apart from its lock:
// the caller passes the time and waits on a timer of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace tov::server {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::milliseconds;

    struct Policy {
        int freeFailures = 3;
        Duration firstDelay{250};
        Duration maxDelay{8'000};
        Duration memory{std::chrono::minutes(15)};
        size_t maxAddresses = 10'000;
    };

    explicit LoginThrottle(Policy policy) : m_policy(policy) {}

    // How long a login attempt from `address` (IPv4, network byte order)
    // waits before it is judged.
    Duration DelayFor(uint32_t address, Clock::time_point now);
    // Returns the failures now counted for the address.
    int RecordFailure(uint32_t address, Clock::time_point now);
    void RecordSuccess(uint32_t address);

    size_t Tracked() const;

private:
    struct Entry {
        int failures = 0;
        Clock::time_point last;
    };
    void MakeRoom(Clock::time_point now);

    const Policy m_policy;
    mutable std::mutex m_mutex;
    std::unordered_map<uint32_t, Entry> m_entries;
};

}  // namespace tov::server
