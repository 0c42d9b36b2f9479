// Slows password guessing across connections. Failures are counted per
// source address and per IPv4 /24 network, so that rotating addresses
// inside a network gains nothing: once a few logins of either have failed,
// each further attempt waits before it is judged, the wait doubling with
// every failure up to a cap. An address or a network is forgotten some time
// after its last failure.
//
// The tables have a bound. A full one forgets the cheapest entries first
// (fewest failures, oldest), never one already being slowed; the failures
// it forgets, or cannot store, go to a count of the whole server, which
// slows every address it no longer knows. So a flood of new addresses can
// neither push a slowed address out nor guess freely itself. And the
// attempts of all slowed addresses together are judged no faster than one
// address at the cap can have its own judged.
//
// An address whose last login succeeded has shown that it knows the
// password: its failures until then stop counting against its network, and
// until it fails again only its own failures slow it, not those of its
// network or of forgotten addresses, so a host that mistypes now and then,
// or shares a /24 with a guesser, still logs in at once.
//
// Pure apart from its lock: the caller passes the time and waits on a timer
// of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "server/limits/failure_table.h"

namespace tov::server {

class LoginThrottle {
public:
    using Clock = FailureTable::Clock;
    using Duration = std::chrono::milliseconds;

    struct Policy {
        int freeFailures = 3;  // of an address, and of a network
        Duration firstDelay{250};
        Duration maxDelay{8'000};
        Duration memory{std::chrono::minutes(15)};
        size_t maxAddresses = 10'000;  // and as many networks
        // Attempts judged per maxDelay from every slowed address together:
        // as many as one address may hold connections, so that many
        // addresses guess no faster than one at the cap.
        int slowedPerMaxDelay = 16;
    };

    explicit LoginThrottle(Policy policy);

    // How long a login attempt from `address` (IPv4, first octet highest, as
    // asio's to_uint gives it) waits before it is judged.
    Duration DelayFor(uint32_t address, Clock::time_point now);
    // Returns the failures now counted for the address.
    int RecordFailure(uint32_t address, Clock::time_point now);
    // Clears the address, takes its failures off its network's count and
    // marks it proven; the network keeps the failures of other addresses.
    void RecordSuccess(uint32_t address);

    size_t Tracked() const;
    // As a reload sets it (Policy::slowedPerMaxDelay).
    void SetSlowedPerMaxDelay(int attempts);
    // Addresses whose own failures delay their next attempt now.
    size_t Slowed(Clock::time_point now) const;

private:
    Duration DelayAfter(int failures) const;
    void Forgotten(int failures, Clock::time_point now);

    Policy m_policy;  // slowedPerMaxDelay changes under the lock
    mutable std::mutex m_mutex;
    FailureTable m_addresses;
    FailureTable m_networks;
    // Failures the tables forgot or could not store.
    FailureTable::Entry m_unplaced;
    // The earliest time the next slowed attempt may be judged.
    Clock::time_point m_nextSlowed;
    // Addresses whose last login succeeded; bounded as the tables are.
    std::unordered_set<uint32_t> m_proven;
};

}  // namespace tov::server
