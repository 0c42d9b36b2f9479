/*
 * Lends database connections and takes them back, keeping the idle ones in a vector used as a
 * stack, so the most recently returned goes out first. One mutex guards the vector and its bound.
 * Connections are opened and closed with the mutex released, so slow database work holds up no
 * other caller.
 */
#include "server/store/store_pool.h"

#include "server/store/directory_open.h"

namespace tov::server {

std::unique_ptr<DirectoryConnection> StorePool::Take(std::string& error) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_idle.empty()) {
            std::unique_ptr<DirectoryConnection> store = std::move(m_idle.back());
            m_idle.pop_back();
            return store;
        }
    }
    return OpenDirectory(m_location, error);
}

void StorePool::Give(std::unique_ptr<DirectoryConnection> store) {
    if (store == nullptr) return;
    if (store->Usable()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_idle.size() < m_maxIdle) {
            m_idle.push_back(std::move(store));
            return;
        }
    }
    // Closed outside the lock: closing a connection frees its memory and
    // may checkpoint the database, which other threads need not wait for.
    store.reset();
}

void StorePool::SetMaxIdle(size_t maxIdle) {
    // Declared outside the locked block so that the surplus closes after the mutex is released:
    // with 5 idle and a bound of 2, three are moved here.
    std::vector<std::unique_ptr<DirectoryConnection>> surplus;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_maxIdle = maxIdle;
        while (m_idle.size() > m_maxIdle) {
            surplus.push_back(std::move(m_idle.back()));
            m_idle.pop_back();
        }
    }
}

void StorePool::DropIdle() {
    std::vector<std::unique_ptr<DirectoryConnection>> idle;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        idle.swap(m_idle);
    }
}

size_t StorePool::IdleCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_idle.size();
}

}  // namespace tov::server
