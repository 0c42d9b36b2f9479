// Where the protocol handler finds records: a store connection, or one
// borrowed from the pool for each request (PooledSource).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query/query_formats.h"

namespace tov::server {

// One page of a query's matches.
struct DirectoryPage {
    int32_t total = 0;
    std::vector<DirRecord> records;
};

// What FindPage is asked, for a lookup run elsewhere.
struct LookupRequest {
    uint32_t kind = 0;
    DirRecord query{};
    int32_t flags = 0;
    int32_t start = 0;
    int32_t maxCount = 0;
};

class DirectorySource {
public:
    virtual ~DirectorySource() = default;

    // The records of `kind` whose flagged query fields equal the query's
    // exactly (Id24 without regard to ASCII case): how many there are, and up
    // to `maxCount` of them from index `start` on, both from one snapshot of
    // the directory, in the order they were added. A flagged field that holds
    // no text is not matched, as if its flag were clear (a client sets a
    // flag exactly when the field holds text).
    virtual bool FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                          int32_t maxCount, DirectoryPage& page, std::string& error) = 0;
};

}  // namespace tov::server
