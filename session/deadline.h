// A point on the monotonic clock by which a step or a whole call must end.
// Steps take the earlier of their own limit and the call's.
#pragma once

#include <cstdint>

namespace tov {

// Milliseconds on a clock that only moves forward (not the time of day).
int64_t MonotonicMilliseconds();

class Deadline {
public:
    // No deadline: only the silence limit of each send and receive applies.
    Deadline() = default;
    static Deadline After(int64_t milliseconds) {
        return Deadline(MonotonicMilliseconds() + milliseconds);
    }
    // `seconds` after `start`; none for seconds <= 0.
    static Deadline SecondsAfter(int64_t start, int32_t seconds) {
        return seconds > 0 ? Deadline(start + int64_t{seconds} * 1000) : Deadline();
    }

    bool IsSet() const { return m_at != kNever; }
    Deadline Earlier(Deadline other) const { return other.m_at < m_at ? other : *this; }
    // Milliseconds left, 0 once passed; only meaningful when IsSet.
    int64_t Remaining() const {
        const int64_t left = m_at - MonotonicMilliseconds();
        return left > 0 ? left : 0;
    }

private:
    static constexpr int64_t kNever = INT64_MAX;
    explicit Deadline(int64_t at) : m_at(at) {}
    int64_t m_at = kNever;
};

}  // namespace tov
