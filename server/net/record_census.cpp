/*
 * One thread takes a connection from the pool, counts the kinds one by one, publishes the result
 * under the mutex and sleeps until the interval passes or Stop wakes it. The mutex is released
 * while counting, so Counts and Stop do not wait for the database.
 */
#include "server/net/record_census.h"

namespace tov::server {

RecordCensus::RecordCensus(StorePool& stores, Kinds kinds, std::chrono::milliseconds interval)
    : m_stores(stores), m_kinds(std::move(kinds)), m_interval(interval) {
    m_thread = std::thread([this] { Run(); });
}

RecordCensus::~RecordCensus() { Stop(); }

std::vector<std::pair<std::string, int64_t>> RecordCensus::Counts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts;
}

void RecordCensus::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        // Set and cleared under this mutex, so a connection that is still registered here has not
        // been given back or destroyed.
        if (m_counting != nullptr) m_counting->Interrupt();
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void RecordCensus::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        lock.unlock();
        std::string error;
        const bool counted = CountOnce(error);
        lock.lock();
        // A count that Stop cut short is not reported as an outage.
        if (m_stopping) break;
        if (counted) {
            m_stores.Outages().Succeeded();
        } else {
            m_stores.Outages().Failed(error);
        }
        m_wake.wait_for(lock, m_interval, [this] { return m_stopping; });
    }
}

bool RecordCensus::CountOnce(std::string& error) {
    std::unique_ptr<DirectoryConnection> store = m_stores.Take(error);
    if (store == nullptr) return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) return false;
        m_counting = store.get();
    }
    std::vector<std::pair<std::string, int64_t>> counts;
    for (const auto& [name, kind] : m_kinds) {
        const int64_t count = store->RecordCountOfKind(kind);
        if (count < 0) break;
        counts.emplace_back(name, count);
    }
    // Published only when complete: if the second of three kinds fails, one entry is not three,
    // and the previous counts stay.
    const bool counted = counts.size() == m_kinds.size();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_counting = nullptr;
        // An interrupted connection fails every call: it is not given back.
        if (m_stopping) return false;
        if (counted) m_counts = std::move(counts);
    }
    if (!counted) error = "cannot count the records";
    m_stores.Give(std::move(store));
    return counted;
}

}  // namespace tov::server
