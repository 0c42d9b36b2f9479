// Which connections the server takes on: a bound on live sessions, one on
// the sessions of each source address, and a share of the places for the
// sessions not logged in yet ("strangers"). Strangers may use places nobody
// else needs; once the server is full and they hold at least their share, a
// new connection takes the place of a stranger, whom the caller then drops:
// so strangers cannot keep a newcomer out by holding places, and a
// logged-in session is never dropped for one. The stranger dropped is the
// oldest of the IPv4 /24 network that holds the most strangers, so that
// connections an attacker keeps reopening from a few networks push out one
// another, not the newcomer. Networks where a session is logged in, or
// logged in within the last minute, come last: a busy host whose many
// clients are each logging in for a moment is not mistaken for an attacker,
// who cannot log in. A session holds its place from admission until it
// ends, and gives it back at once when it does.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <unordered_map>

namespace tov::server {

class ConnectionAdmission {
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { Admitted, ServerFull, AddressFull };
    using Ticket = uint64_t;  // names one admitted session; never 0

    struct Result {
        Verdict verdict = Verdict::ServerFull;
        Ticket ticket = 0;   // when admitted
        Ticket dropped = 0;  // the stranger whose place it took, or 0
    };

    // `maxStrangers`: 0 for half of `maxClients` (at least one).
    ConnectionAdmission(int maxClients, int maxPerAddress, int maxStrangers = 0);

    // `address` is an IPv4 address (first octet highest).
    Result TryAdmit(uint32_t address, Clock::time_point now = Clock::now());
    // The session logged in: false when it had been dropped already.
    bool LoggedIn(Ticket ticket, Clock::time_point now = Clock::now());
    // Gives the place back; nothing for a session dropped or released before.
    void Release(Ticket ticket);

    // How long a new stranger is given to log in: `configured` while at most
    // half the strangers' share is taken, less as it fills, down to an
    // eighth of it (never below a second unless `configured` is shorter).
    std::chrono::milliseconds LoginTime(std::chrono::milliseconds configured) const;

    int Live() const;
    int Strangers() const;
    int MaxClients() const { return m_maxClients; }

private:
    struct Place {
        uint32_t address = 0;
        bool stranger = true;
    };
    // Networks whose sessions have logged in: how many are now, and when
    // the last one did.
    struct Members {
        int live = 0;
        Clock::time_point lastLogin;
    };
    void Drop(std::unordered_map<Ticket, Place>::iterator place);
    Ticket StrangerToDrop(Clock::time_point now);
    bool Known(uint32_t network, Clock::time_point now);
    void SweepMembers(Clock::time_point now);
    void ForgetStranger(Ticket ticket, uint32_t address);

    const int m_maxClients;
    const int m_maxPerAddress;
    const int m_maxStrangers;
    mutable std::mutex m_mutex;
    Ticket m_nextTicket = 1;
    std::unordered_map<Ticket, Place> m_places;
    // The strangers of each /24 network, oldest first (tickets only grow).
    std::unordered_map<uint32_t, std::set<Ticket>> m_strangers;
    int m_strangerCount = 0;
    // Each /24 network with a session logged in now or within the last
    // minute; attackers without the password never enter it.
    std::unordered_map<uint32_t, Members> m_members;
    // Its size at which the networks forgotten are swept out.
    size_t m_sweepMembersAt;
    std::unordered_map<uint32_t, int> m_perAddress;
};

}  // namespace tov::server
