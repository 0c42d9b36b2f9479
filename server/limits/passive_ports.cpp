/*
 * Parses a port range and hands out its ports at random, each to one holder at a time. The pool
 * keeps one flag per port, index 0 standing for the low end, and a count of the set flags that
 * must change with them under the lock. A port from Take stays held until Release.
 */
#include "server/limits/passive_ports.h"

#include <cstdlib>

namespace tov::server {
namespace {

bool ParsePort(const std::string& text, long& value) {
    // At most five digits keeps strtol from overflowing, and digits alone rules out the signs and
    // spaces it would accept.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::strtol(text.c_str(), nullptr, 10);
    return value <= 65535;
}

}  // namespace

bool ParsePortRange(const std::string& text, PortRange& range) {
    if (text == "0") {
        range = PortRange{};
        return true;
    }
    const size_t dash = text.find('-');
    if (dash == std::string::npos) return false;
    long low = 0;
    long high = 0;
    if (!ParsePort(text.substr(0, dash), low) || !ParsePort(text.substr(dash + 1), high) ||
        low < 1 || high < low) {
        return false;
    }
    range.low = static_cast<uint16_t>(low);
    range.high = static_cast<uint16_t>(high);
    return true;
}

PassivePortPool::PassivePortPool(PortRange range) : m_range(range), m_held(range.Size(), false) {}

std::optional<uint16_t> PassivePortPool::Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t size = m_held.size();
    size_t free = size - m_heldCount;
    if (free == 0) return std::nullopt;
    // The port given back last rests while another is free.
    const bool skipLast = m_lastReleased && !m_held[*m_lastReleased] && free > 1;
    if (skipLast) --free;
    // `pick` is how many eligible ports to pass over. With four ports, index 1 held and index 2
    // released last, `free` drops from 3 to 2, and a pick of 1 passes index 0 and lands on 3.
    size_t pick = std::uniform_int_distribution<size_t>(0, free - 1)(m_random);
    size_t index = 0;
    for (;; ++index) {
        if (m_held[index] || (skipLast && index == *m_lastReleased)) continue;
        if (pick == 0) break;
        --pick;
    }
    m_held[index] = true;
    ++m_heldCount;
    return static_cast<uint16_t>(m_range.low + index);
}

void PassivePortPool::Release(uint16_t port) {
    if (port < m_range.low || port > m_range.high) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t index = port - m_range.low;
    // A second release of the same port must not lower the count again.
    if (!m_held[index]) return;
    m_held[index] = false;
    --m_heldCount;
    m_lastReleased = index;
}

}  // namespace tov::server
