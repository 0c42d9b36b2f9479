// Open store connections kept for reuse, so that a request does not pay for
// opening the database and preparing statements. At most `maxIdle` are kept:
// a connection given back beyond that is closed, so that what a burst of
// clients opened is released once the burst is over. A thread holds a
// connection only while it answers one request, so the connections open
// at once never exceed the serving threads plus `maxIdle`. Take and Give
// may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/store/directory_connection.h"
#include "server/store/outage_log.h"

namespace tov::server {

// Idle connections kept when the owner sets no bound of its own.
inline constexpr size_t kDefaultMaxIdleStores = 16;

class StorePool {
public:
    explicit StorePool(std::string location, size_t maxIdle = kDefaultMaxIdleStores)
        : m_location(std::move(location)), m_maxIdle(maxIdle) {}

    // An idle connection, or a new one; null with a message when none opens.
    std::unique_ptr<DirectoryConnection> Take(std::string& error);
    // Keeps the connection for reuse, or closes it when enough are kept or
    // it has lost its database.
    void Give(std::unique_ptr<DirectoryConnection> store);
    // Closes every idle connection: after one has lost its database, the
    // others most likely have as well.
    void DropIdle();

    // Changes the bound; surplus idle connections are closed at once.
    void SetMaxIdle(size_t maxIdle);
    size_t IdleCount();

    // Where requests report failures and successes, logging each outage once.
    OutageLog& Outages() { return m_outages; }

private:
    std::string m_location;
    std::mutex m_mutex;
    size_t m_maxIdle;
    std::vector<std::unique_ptr<DirectoryConnection>> m_idle;
    OutageLog m_outages;
};

}  // namespace tov::server
