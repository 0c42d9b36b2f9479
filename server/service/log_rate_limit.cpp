#include "server/service/log_rate_limit.h"

#include "server/service/server_log.h"

namespace tov::server {

std::optional<std::string> LogRateLimit::Pass(std::string line, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (now - m_intervalBegan >= m_interval) {
        m_intervalBegan = now;
        m_written = 0;
    }
    if (m_written >= m_linesPerInterval) {
        ++m_suppressed;
        return std::nullopt;
    }
    ++m_written;
    if (m_suppressed > 0) {
        line += " left_out=" + std::to_string(m_suppressed);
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
    std::string line =
        LogEvent(LogLevel::Warn, "left-out").Add("kind", m_kind).Add("lines", m_suppressed).Text();
    m_suppressed = 0;
    return line;
}

}  // namespace tov::server
