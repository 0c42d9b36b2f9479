#include "server/limits/connection_admission.h"

#include <algorithm>

namespace tov::server {
namespace {

constexpr uint32_t NetworkOf(uint32_t address) { return address & 0xFFFFFF00U; }

// How long a network whose sessions have all ended is still known.
constexpr auto kMembersRemembered = std::chrono::minutes(1);

}  // namespace

ConnectionAdmission::ConnectionAdmission(int maxClients, int maxPerAddress, int maxStrangers)
    : m_maxClients(maxClients),
      m_maxPerAddress(maxPerAddress),
      m_maxStrangers(
          std::min(maxClients, maxStrangers > 0 ? maxStrangers : std::max(1, maxClients / 2))),
      m_sweepMembersAt(2 * static_cast<size_t>(std::max(1, maxClients))) {}

ConnectionAdmission::Result ConnectionAdmission::TryAdmit(uint32_t address, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Result result;
    const auto fromAddress = m_perAddress.find(address);
    if (fromAddress != m_perAddress.end() && fromAddress->second >= m_maxPerAddress) {
        result.verdict = Verdict::AddressFull;
        return result;
    }
    if (static_cast<int>(m_places.size()) >= m_maxClients) {
        if (m_strangerCount < m_maxStrangers) {
            result.verdict = Verdict::ServerFull;
            return result;
        }
        // A stranger makes way; the newcomer is a stranger too, so the
        // share stays as full as it was.
        result.dropped = StrangerToDrop(now);
        Drop(m_places.find(result.dropped));
    }
    const Ticket ticket = m_nextTicket++;
    m_places.emplace(ticket, Place{address, true});
    m_strangers[NetworkOf(address)].insert(ticket);
    ++m_strangerCount;
    ++m_perAddress[address];
    result.verdict = Verdict::Admitted;
    result.ticket = ticket;
    return result;
}

bool ConnectionAdmission::LoggedIn(Ticket ticket, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto place = m_places.find(ticket);
    if (place == m_places.end()) return false;
    if (place->second.stranger) {
        place->second.stranger = false;
        ForgetStranger(place->first, place->second.address);
        Members& members = m_members[NetworkOf(place->second.address)];
        ++members.live;
        members.lastLogin = now;
        if (m_members.size() >= m_sweepMembersAt) SweepMembers(now);
    }
    return true;
}

// Called with the lock held. Sweeps seldom: the next sweep waits until the
// table has doubled again.
void ConnectionAdmission::SweepMembers(Clock::time_point now) {
    for (auto it = m_members.begin(); it != m_members.end();) {
        const bool known = it->second.live > 0 || now - it->second.lastLogin < kMembersRemembered;
        it = known ? std::next(it) : m_members.erase(it);
    }
    m_sweepMembersAt = std::max(m_sweepMembersAt, 2 * m_members.size());
}

// Called with the lock held, for a stranger that is one no longer.
void ConnectionAdmission::ForgetStranger(Ticket ticket, uint32_t address) {
    const auto network = m_strangers.find(NetworkOf(address));
    if (network == m_strangers.end()) return;
    network->second.erase(ticket);
    if (network->second.empty()) m_strangers.erase(network);
    --m_strangerCount;
}

// Called with the lock held: true when `network` has a session logged in,
// or had one within kMembersRemembered; forgets it after that.
bool ConnectionAdmission::Known(uint32_t network, Clock::time_point now) {
    const auto members = m_members.find(network);
    if (members == m_members.end()) return false;
    if (members->second.live > 0 || now - members->second.lastLogin < kMembersRemembered) {
        return true;
    }
    m_members.erase(members);
    return false;
}

// Called with the lock held, with at least one stranger: the oldest of the
// network with the most, among the networks not known if any.
ConnectionAdmission::Ticket ConnectionAdmission::StrangerToDrop(Clock::time_point now) {
    const std::set<Ticket>* most = nullptr;
    bool mostKnown = true;
    for (const auto& [network, tickets] : m_strangers) {
        const bool known = Known(network, now);
        if (most == nullptr || (mostKnown && !known) ||
            (known == mostKnown &&
             (tickets.size() > most->size() ||
              (tickets.size() == most->size() && *tickets.begin() < *most->begin())))) {
            most = &tickets;
            mostKnown = known;
        }
    }
    return *most->begin();
}

void ConnectionAdmission::Release(Ticket ticket) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto place = m_places.find(ticket);
    if (place != m_places.end()) Drop(place);
}

// Called with the lock held.
void ConnectionAdmission::Drop(std::unordered_map<Ticket, Place>::iterator place) {
    const auto fromAddress = m_perAddress.find(place->second.address);
    // Addresses without a session leave the table, which so stays as small
    // as the number of live sessions.
    if (fromAddress != m_perAddress.end() && --fromAddress->second <= 0) {
        m_perAddress.erase(fromAddress);
    }
    if (place->second.stranger) {
        ForgetStranger(place->first, place->second.address);
    } else {
        // Kept after its last session for a while; StrangerToDrop forgets it.
        const auto members = m_members.find(NetworkOf(place->second.address));
        if (members != m_members.end()) --members->second.live;
    }
    m_places.erase(place);
}

std::chrono::milliseconds ConnectionAdmission::LoginTime(
    std::chrono::milliseconds configured) const {
    int strangers = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        strangers = m_strangerCount;
    }
    const int half = m_maxStrangers / 2;
    if (strangers <= half) return configured;
    const std::chrono::milliseconds floor =
        std::max(configured / 8, std::min(configured, std::chrono::milliseconds(1'000)));
    // Linear from the whole time at half the share to the floor at all of it.
    const int span = std::max(1, m_maxStrangers - half);
    const int left = std::max(0, m_maxStrangers - strangers);
    return std::max(floor, configured * left / span);
}

int ConnectionAdmission::Live() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_places.size());
}

int ConnectionAdmission::Strangers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strangerCount;
}

}  // namespace tov::server
