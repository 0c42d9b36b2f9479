// A DirectorySource that holds a store connection only while it answers one
// request, so the connections in use are bounded by the threads that answer
// requests, not by the clients connected.
#pragma once

#include <functional>

#include "server/store/directory_source.h"
#include "server/store/store_pool.h"

namespace tov::server {

// Told of the connection a lookup is about to run on (false: give up
// instead), and of null once the call on it has returned.
using StoreWatch = std::function<bool(DirectoryConnection* store)>;

// FindPage on a connection borrowed from `stores` for the call, reporting to
// its outage log; a kept connection that lost its database is replaced by a
// fresh one once. `watch` (may be empty) sees every connection used.
bool FindPageOnPool(StorePool& stores, uint32_t kind, const DirRecord& query, int32_t flags,
                    int32_t start, int32_t maxCount, DirectoryPage& page, std::string& error,
                    const StoreWatch& watch);

class PooledSource : public DirectorySource {
public:
    explicit PooledSource(StorePool& stores) : m_stores(stores) {}

    bool FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                  int32_t maxCount, DirectoryPage& page, std::string& error) override;

private:
    StorePool& m_stores;
};

}  // namespace tov::server
