// A DirectorySource that holds a store connection only while it answers one
// request, so the connections in use are bounded by the threads that answer
// requests, not by the clients connected.
#pragma once

#include "server/store/directory_source.h"
#include "server/store/store_pool.h"

namespace tov::server {

class PooledSource : public DirectorySource {
public:
    explicit PooledSource(StorePool& stores) : m_stores(stores) {}

    bool FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                  int32_t maxCount, DirectoryPage& page, std::string& error) override;

private:
    StorePool& m_stores;
};

}  // namespace tov::server
