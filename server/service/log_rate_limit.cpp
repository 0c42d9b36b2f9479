/*
 * Lets a set number of lines through per interval and counts the rest until they can be told. Pass
 * puts the count at the end of the next line it lets through; Overdue and Remaining give it as a
 * line of its own through CountLine. Whichever tells the count zeroes it under the same lock, so
 * it is told once.
 */
#include "server/service/log_rate_limit.h"

namespace tov::server {

std::optional<std::string> LogRateLimit::Pass(std::string line, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (now - m_intervalBegan >= m_interval) {
        m_intervalBegan = now;
        // m_suppressed is kept across the boundary: at 5 lines per interval, 8 calls in one leave
        // 3 for the next line to tell.
        m_written = 0;
    }
    if (m_written >= m_linesPerInterval) {
        ++m_suppressed;
        return std::nullopt;
    }
    ++m_written;
    if (m_suppressed > 0) {
        line += " (" + std::to_string(m_suppressed) + " similar lines left out before)";
        m_suppressed = 0;
    }
    return line;
}

std::optional<std::string> LogRateLimit::Overdue(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (now - m_intervalBegan < m_interval) return std::nullopt;
    return CountLine();
}

std::optional<std::string> LogRateLimit::Remaining() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountLine();
}

std::optional<std::string> LogRateLimit::CountLine() {
    if (m_suppressed == 0) return std::nullopt;
    std::string line = m_kind + ": " + std::to_string(m_suppressed) + " similar lines left out";
    m_suppressed = 0;
    return line;
}

}  // namespace tov::server
