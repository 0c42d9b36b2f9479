// Where the protocol handler finds records: the directory database in the
// server, anything else in tests.
#pragma once

#include <cstdint>
#include <string>

#include "server/directory_connection.h"

namespace tov::server {

class DirectorySource {
public:
    virtual ~DirectorySource() = default;
    // As DirectoryConnection::FindPage.
    virtual bool FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                          int32_t maxCount, DirectoryPage& page, std::string& error) = 0;
};

// A DirectorySource over one store connection.
class StoreSource : public DirectorySource {
public:
    explicit StoreSource(DirectoryConnection& store) : m_store(store) {}
    bool FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                  int32_t maxCount, DirectoryPage& page, std::string& error) override {
        return m_store.FindPage(kind, query, flags, start, maxCount, page, error);
    }

private:
    DirectoryConnection& m_store;
};

}  // namespace tov::server
