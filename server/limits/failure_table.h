// A bounded table of failure counts, one per key, each forgotten some time
// after its last failure. When it is full, the keys that cost least to
// forget go first: those with the fewest failures, the oldest among equals,
// so that neither recent nor high counts can be pushed out by a flood of new
// keys. Keys that have reached `keepFrom` failures are never pushed out: a
// table full of them takes no new key, and says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace tov::server {

class FailureTable {
public:
    using Clock = std::chrono::steady_clock;

    struct Entry {
        int failures = 0;
        Clock::time_point last;
    };

    // What counting one failure did.
    struct Counted {
        int failures = 0;   // now counted for the key; 0 when it could not be stored
        int forgotten = 0;  // failures of other keys pushed out to make room
    };

    FailureTable(size_t capacity, Clock::duration memory, int keepFrom)
        : m_capacity(capacity), m_memory(memory), m_keepFrom(keepFrom) {}

    // The failures remembered for `key`: 0 when none are.
    int Failures(uint32_t key, Clock::time_point now);
    Counted Count(uint32_t key, Clock::time_point now);
    void Forget(uint32_t key) { m_entries.erase(key); }
    // Forgets `key`, returning the failures it had.
    int Take(uint32_t key);
    // Takes `failures` off the count of `key`, forgetting it at 0.
    void Reduce(uint32_t key, int failures);
    size_t Size() const { return m_entries.size(); }
    // Keys with at least `failures` remembered at `now`.
    size_t CountFrom(int failures, Clock::time_point now) const;

private:
    // Makes room for one more key; the failures forgotten, or -1 when every
    // key is to be kept.
    int MakeRoom(Clock::time_point now);

    const size_t m_capacity;
    const Clock::duration m_memory;
    const int m_keepFrom;
    std::unordered_map<uint32_t, Entry> m_entries;
};

}  // namespace tov::server
