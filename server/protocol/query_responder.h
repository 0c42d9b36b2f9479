// Answers one query: the RETR argument (base64 of a scrambled request image)
// in, the scrambled response for the data connection out. Pure apart from
// the directory it reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/directory_source.h"

namespace tov::server {

// The most records one response carries, whatever the request asks for.
inline constexpr int32_t kMaxRecordsPerResponse = 1000;

// Gives the scramble key of each response.
using ResponseKeySource = std::function<uint8_t()>;
// A fresh random key 1..255 for every response.
uint8_t RandomResponseKey();

struct QueryAnswer {
    bool ok = false;
    bool serverFault = false;   // the directory failed, not the request
    std::string problem;        // why the request was refused, when !ok
    std::vector<uint8_t> data;  // header and records, when ok
    int32_t total = 0;
    uint32_t count = 0;
    // What was asked, once the request could be read: its query kind, the
    // flags of the fields it carries, and the first record wanted.
    uint32_t kind = 0;
    uint32_t flags = 0;
    int32_t start = 0;
};

// A RETR argument read: what to look up, or why nothing can be.
struct QueryRequest {
    bool ok = false;
    std::string problem;  // when !ok
    uint32_t command = 0;
    LookupRequest lookup;
};
QueryRequest ReadQuery(std::string_view argument);

// The answer to a request read, once its lookup is over: `found` false with
// `error` when the directory failed.
QueryAnswer AnswerLookup(const QueryRequest& request, bool found, const DirectoryPage& page,
                         const std::string& error, const ResponseKeySource& keys);

// ReadQuery, the lookup on `directory` and AnswerLookup in one.
QueryAnswer AnswerQuery(std::string_view argument, DirectorySource& directory,
                        const ResponseKeySource& keys);

}  // namespace tov::server
