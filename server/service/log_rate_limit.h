// Bounds how often log lines of one kind are written: a client can cause
// some of them at will (a refused data connection, a refused connection),
// and a log that grows as fast as the client sends is a resource it takes
// from the server. A few lines are written per interval; the rest are
// counted, and the next line written says how many were left out. When no
// line follows, the count goes in a line of its own once the interval has
// ended (Overdue, which the server asks every interval) or when the server
// stops (Remaining): no count is lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tov::server {

class LogRateLimit {
public:
    using Clock = std::chrono::steady_clock;

    // `kind` names the lines in the line that counts them.
    explicit LogRateLimit(std::string kind, int linesPerInterval = 5,
                          Clock::duration interval = std::chrono::seconds(1))
        : m_kind(std::move(kind)), m_linesPerInterval(linesPerInterval), m_interval(interval) {}

    // The line to write now (with the count left out before it, if any),
    // or none when this one is to be left out.
    std::optional<std::string> Pass(std::string line, Clock::time_point now);
    // The count of lines left out in an interval that has ended before
    // `now`, as a line of its own; none when there is none to tell.
    std::optional<std::string> Overdue(Clock::time_point now);
    // The count of lines left out so far, however recent; for the end.
    std::optional<std::string> Remaining();

private:
    // Called with the lock held.
    std::optional<std::string> CountLine();

    const std::string m_kind;
    const int m_linesPerInterval;
    const Clock::duration m_interval;
    std::mutex m_mutex;
    Clock::time_point m_intervalBegan;
    int m_written = 0;
    uint64_t m_suppressed = 0;
};

}  // namespace tov::server
