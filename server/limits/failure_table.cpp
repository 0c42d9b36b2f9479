/*
 * Keeps a failure count per key in a hash map and expires entries lazily: one past the memory span
 * stays in the map until a lookup, a new failure or a sweep meets it. Count alone adds entries,
 * and it has MakeRoom free a slot first, which bounds the map by the capacity. Nothing here locks,
 * so callers must serialize their calls.
 */
#include "server/limits/failure_table.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace tov::server {
namespace {

// Saturates far above the point where a delay reaches its cap.
constexpr int kMaxFailures = 1'000;

}  // namespace

int FailureTable::Failures(uint32_t key, Clock::time_point now) {
    const auto it = m_entries.find(key);
    if (it == m_entries.end()) return 0;
    if (now - it->second.last >= m_memory) {
        m_entries.erase(it);
        return 0;
    }
    return it->second.failures;
}

// Being const, it passes over expired entries instead of erasing them, so the result can be lower
// than Size() even for `failures` of 0.
size_t FailureTable::CountFrom(int failures, Clock::time_point now) const {
    size_t count = 0;
    for (const auto& [key, entry] : m_entries) {
        if (entry.failures >= failures && now - entry.last < m_memory) ++count;
    }
    return count;
}

FailureTable::Counted FailureTable::Count(uint32_t key, Clock::time_point now) {
    Counted counted;
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        // Room is made before the insert, so the new key cannot be among those evicted. On -1
        // nothing is stored, and the zero left in `failures` tells the caller so.
        counted.forgotten = MakeRoom(now);
        if (counted.forgotten < 0) {
            counted.forgotten = 0;
            return counted;
        }
        it = m_entries.emplace(key, Entry{}).first;
    } else if (now - it->second.last >= m_memory) {
        it->second.failures = 0;
    }
    Entry& entry = it->second;
    if (entry.failures < kMaxFailures) ++entry.failures;
    entry.last = now;
    counted.failures = entry.failures;
    return counted;
}

int FailureTable::MakeRoom(Clock::time_point now) {
    if (m_entries.size() < m_capacity) return 0;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        it = now - it->second.last >= m_memory ? m_entries.erase(it) : std::next(it);
    }
    if (m_entries.size() < m_capacity) return 0;
    // Still full of recent failures: an eighth of the table goes, the
    // cheapest first, so the scan is paid once per eighth of a table of new
    // keys. Keys at `keepFrom` or above are not candidates.
    using Candidate = std::tuple<int, Clock::time_point, uint32_t>;
    std::vector<Candidate> candidates;
    candidates.reserve(m_entries.size());
    for (const auto& [key, entry] : m_entries) {
        if (entry.failures < m_keepFrom) candidates.emplace_back(entry.failures, entry.last, key);
    }
    if (candidates.empty()) return -1;
    const size_t evict = std::min(candidates.size(), std::max<size_t>(1, m_capacity / 8));
    // Only the split matters, not a full sort: the first `evict` tuples are the smallest by
    // failures, then by time, then by key. With a capacity of 10,000, up to 1,250 keys go in one
    // pass.
    std::nth_element(candidates.begin(),
                     candidates.begin() + static_cast<std::ptrdiff_t>(evict - 1), candidates.end());
    int forgotten = 0;
    for (size_t i = 0; i < evict; ++i) {
        forgotten += std::get<0>(candidates[i]);
        m_entries.erase(std::get<2>(candidates[i]));
    }
    return forgotten;
}

int FailureTable::Take(uint32_t key) {
    const auto found = m_entries.find(key);
    if (found == m_entries.end()) return 0;
    const int failures = found->second.failures;
    m_entries.erase(found);
    return failures;
}

void FailureTable::Reduce(uint32_t key, int failures) {
    const auto found = m_entries.find(key);
    if (found == m_entries.end() || failures <= 0) return;
    // `last` is left alone, so taking failures off does not prolong the memory of the rest.
    found->second.failures -= failures;
    if (found->second.failures <= 0) m_entries.erase(found);
}

}  // namespace tov::server
