// Logs the directory's outages once each: the first failed request of an
// outage, and the first request that succeeds after it. A database that
// stays away while hundreds of requests fail writes two lines, not
// hundreds. Called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace tov::server {

class OutageLog {
public:
    // Told each start (`down`, with the first failure's problem) and end.
    using Sink = std::function<void(bool down, const std::string& problem)>;

    void SetSink(Sink sink);
    void Failed(const std::string& error);
    void Succeeded();
    // True during an outage: from a failure to the next success.
    bool Down() const { return m_down.load(std::memory_order_relaxed); }

private:
    std::mutex m_mutex;
    Sink m_sink;
    // Read without the lock on every success, written under it.
    std::atomic<bool> m_down{false};
};

}  // namespace tov::server
