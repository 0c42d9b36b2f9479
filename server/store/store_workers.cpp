/*
 * Runs directory lookups on a fixed set of threads that take them in order from a bounded queue. A
 * lookup moves from the queue to the active list, borrows a pooled connection for its query and
 * hands the result to its callback. The workers' mutex guards both lists, while each lookup's own
 * mutex ties its abandoned flag to the store it is on. Where both are held, the workers' mutex is
 * taken first.
 */
#include "server/store/store_workers.h"

#include <algorithm>

#include "server/store/pooled_source.h"

namespace tov::server {

void StoreLookup::Abandon() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_abandoned = true;
    if (m_running != nullptr) m_running->Interrupt();
}

// Resume and the setting of m_running share one lock hold, so an Abandon either is seen here first
// or interrupts the store after Resume, and no interrupt is undone in between.
bool StoreLookup::Begin(DirectoryConnection* store) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_abandoned) return false;
    store->Resume();
    m_running = store;
    return true;
}

bool StoreLookup::End() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // From here Abandon no longer reaches the store, which may soon serve another lookup.
    m_running = nullptr;
    return !m_abandoned;
}

bool StoreLookup::Abandoned() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_abandoned;
}

StoreWorkers::StoreWorkers(StorePool& stores, size_t count, size_t maxQueued)
    : m_stores(stores), m_maxQueued(maxQueued) {
    m_threads.reserve(count);
    for (size_t i = 0; i < count; ++i) m_threads.emplace_back([this] { Work(); });
}

StoreWorkers::~StoreWorkers() { Stop(); }

bool StoreWorkers::Submit(const std::shared_ptr<StoreLookup>& lookup) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) return false;
        if (m_queue.size() >= m_maxQueued) {
            // Lookups given up on while they waited make room first.
            for (auto it = m_queue.begin(); it != m_queue.end();) {
                it = (*it)->Abandoned() ? m_queue.erase(it) : it + 1;
            }
            if (m_queue.size() >= m_maxQueued) return false;
        }
        m_queue.push_back(lookup);
    }
    m_wake.notify_one();
    return true;
}

void StoreWorkers::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping && m_threads.empty()) return;
        m_stopping = true;
        for (const auto& lookup : m_queue) lookup->Abandon();
        for (const auto& lookup : m_active) lookup->Abandon();
        m_queue.clear();
    }
    m_wake.notify_all();
    // Joined without the mutex, since each worker needs it to leave its loop.
    for (std::thread& thread : m_threads) {
        if (thread.joinable()) thread.join();
    }
    m_threads.clear();
}

void StoreWorkers::Work() {
    for (;;) {
        std::shared_ptr<StoreLookup> lookup;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) return;
            lookup = std::move(m_queue.front());
            m_queue.pop_front();
            // Listed under the same lock hold as the removal from the queue, so that Stop finds
            // the lookup in one list or the other.
            m_active.push_back(lookup);
        }
        Run(*lookup);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_active.erase(std::find(m_active.begin(), m_active.end(), lookup));
    }
}

void StoreWorkers::Run(StoreLookup& lookup) {
    if (lookup.Abandoned()) return;
    const LookupRequest& request = lookup.m_request;
    DirectoryPage page;
    std::string error;
    const bool found =
        FindPageOnPool(m_stores, request.kind, request.query, request.flags, request.start,
                       request.maxCount, page, error, [&lookup](DirectoryConnection* store) {
                           // A null store marks the end of a call.
                           return store != nullptr ? lookup.Begin(store) : lookup.End();
                       });
    // Abandon may come at any moment; `done` is called outside the lock, and
    // the owner ignores an answer that comes after it gave up.
    if (lookup.Abandoned()) return;
    lookup.m_done(found, std::move(page), std::move(error));
}

}  // namespace tov::server
