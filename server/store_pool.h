// Open store connections kept for reuse, so that a new client does not pay
// for opening the database and preparing statements.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/directory_store.h"

namespace tov::server {

class StorePool {
public:
    explicit StorePool(std::string location) : m_location(std::move(location)) {}

    std::unique_ptr<DirectoryStore> Take(std::string& error);
    void Give(std::unique_ptr<DirectoryStore> store);

private:
    std::string m_location;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<DirectoryStore>> m_idle;
};

}  // namespace tov::server
