/*
 * Lends out idle stores, the most recently returned first, and opens a new one when none is idle;
 * opening happens after the mutex is released, so it holds up no other caller.
 */
#include "server/store_pool.h"

namespace tov::server {

std::unique_ptr<DirectoryStore> StorePool::Take(std::string& error) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_idle.empty()) {
            std::unique_ptr<DirectoryStore> store = std::move(m_idle.back());
            m_idle.pop_back();
            return store;
        }
    }
    return DirectoryStore::Open(m_location, error);
}

void StorePool::Give(std::unique_ptr<DirectoryStore> store) {
    if (store == nullptr) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idle.push_back(std::move(store));
}

}  // namespace tov::server
