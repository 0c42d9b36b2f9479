// Open store connections kept for reuse, so that a request does not pay for
// opening the database and preparing statements. At most `maxIdle` are kept:
// a connection given back beyond that is closed, so that what a burst of
// clients opened is released once the burst is over. Take and Give may be
// called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/directory_store.h"

namespace tov::server {

// Idle connections kept when the owner sets no bound of its own.
inline constexpr size_t kDefaultMaxIdleStores = 16;

class StorePool {
public:
    explicit StorePool(std::string location, size_t maxIdle = kDefaultMaxIdleStores)
        : m_location(std::move(location)), m_maxIdle(maxIdle) {}

    // An idle connection, or a new one; null with a message when none opens.
    std::unique_ptr<DirectoryStore> Take(std::string& error);
    // Keeps the connection for reuse, or closes it when enough are kept.
    void Give(std::unique_ptr<DirectoryStore> store);

    // Changes the bound; surplus idle connections are closed at once.
    void SetMaxIdle(size_t maxIdle);
    size_t IdleCount();

private:
    std::string m_location;
    std::mutex m_mutex;
    size_t m_maxIdle;
    std::vector<std::unique_ptr<DirectoryStore>> m_idle;
};

}  // namespace tov::server
