// Counts the records of each kind on a thread of its own, at the start and
// then once an interval, so that a scrape reads the counts without waiting
// for the database on a serving thread. A count that fails is reported to
// the outage log as a failed lookup is, so the directory's state shows in
// the metrics while no client asks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/store/store_pool.h"

namespace tov::server {

class RecordCensus {
public:
    using Kinds = std::vector<std::pair<std::string, uint32_t>>;  // name, kind

    RecordCensus(StorePool& stores, Kinds kinds, std::chrono::milliseconds interval);
    ~RecordCensus();
    RecordCensus(const RecordCensus&) = delete;
    RecordCensus& operator=(const RecordCensus&) = delete;

    // The last counts by kind name; empty until the first count is done.
    std::vector<std::pair<std::string, int64_t>> Counts() const;
    // Ends the thread, cutting short a count in progress.
    void Stop();

private:
    void Run();
    bool CountOnce(std::string& error);

    StorePool& m_stores;
    const Kinds m_kinds;
    const std::chrono::milliseconds m_interval;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    // The connection counting now, for Stop to interrupt.
    DirectoryConnection* m_counting = nullptr;
    std::vector<std::pair<std::string, int64_t>> m_counts;
    std::thread m_thread;
};

}  // namespace tov::server
