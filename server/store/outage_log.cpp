/*
 * Reports only changes of m_down, so repeated failures or successes stay silent.
 */
#include "server/store/outage_log.h"

namespace tov::server {

void OutageLog::SetSink(Sink sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sink = std::move(sink);
}

void OutageLog::Failed(const std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_down) return;
    m_down = true;
    // Runs under the lock, which keeps reports in order; a sink must not call Failed.
    if (m_sink) m_sink(true, error);
}

void OutageLog::Succeeded() {
    if (!m_down.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Another thread may have ended the outage since the unlocked look.
    if (!m_down) return;
    m_down = false;
    if (m_sink) m_sink(false, {});
}

}  // namespace tov::server
