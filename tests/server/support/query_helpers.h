// Helpers for the server tests that need no directory: requests as the
// library builds them, responses decoded as the library reads them, and
// records to serve.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "query/base64.h"
#include "query/query_formats.h"
#include "server/store/directory_connection.h"

namespace tov::test {

// Helpers of the server's tests, in the server's terms.
using namespace ::tov::server;  // NOLINT(google-build-using-namespace)

// Gives the Base64 text of an encoded query request. The encoded bytes depend on `key`, so a test
// that needs a particular key has to pass it, and the other tests share the default.
inline std::string RetrArgument(uint32_t kind, const DirRecord& query, int32_t start,
                                int32_t maxCount, uint8_t key = 0x5A) {
    const RequestImage image = EncodeQueryRequest(kind, query, start, maxCount, key);
    char text[1024];
    const int32_t length = Base64Encode(image.data(), static_cast<int32_t>(image.size()), text,
                                        static_cast<int32_t>(sizeof text));
    return std::string(text, static_cast<size_t>(length));
}

// What DecodeResponse finds. Header, key and records stay zero or empty when the data is shorter
// than a header.
struct DecodedResponse {
    QueryHeader header{};
    uint8_t key = 0;
    std::vector<DirRecord> records;
};

inline DecodedResponse DecodeResponse(std::vector<uint8_t> data) {
    DecodedResponse response;
    if (data.size() < kQueryHeaderSize) return response;
    response.key = DecodeQueryHeader(data.data(), response.header);
    // Only whole records are decoded: a header, two records and three stray bytes give two
    // records, and the rest is ignored.
    for (size_t at = kQueryHeaderSize; at + kWireRecordSize <= data.size(); at += kWireRecordSize) {
        response.records.emplace_back();
        DecodeDirRecord(data.data() + at, response.key, response.records.back());
    }
    return response;
}

// The zeroed record and the copy of at most size - 1 bytes keep the field NUL-terminated; a longer
// name is cut.
inline DirRecord NameQuery(const char* name) {
    DirRecord query{};
    std::strncpy(query.Name, name, sizeof query.Name - 1);
    return query;
}

inline DirRecord IdKeyQuery(const char* id, const char* key) {
    DirRecord query{};
    std::strncpy(query.Id24, id, sizeof query.Id24 - 1);
    std::strncpy(query.Key32, key, sizeof query.Key32 - 1);
    return query;
}

// Builds a record to serve; each text field is cut to its size - 1 bytes, as in the queries above.
inline KindedRecord Record(uint32_t kind, const char* name, const char* id, const char* key,
                           const char* address) {
    KindedRecord r{};
    r.kind = kind;
    std::strncpy(r.record.Name, name, sizeof r.record.Name - 1);
    std::strncpy(r.record.Id24, id, sizeof r.record.Id24 - 1);
    std::strncpy(r.record.Key32, key, sizeof r.record.Key32 - 1);
    std::strncpy(r.record.Address, address, sizeof r.record.Address - 1);
    return r;
}

// `count` records of `kind` under `name`, with ids g-0, g-1, ... and addresses a-0, ...
inline std::vector<KindedRecord> Group(uint32_t kind, const char* name, int count) {
    std::vector<KindedRecord> records;
    for (int i = 0; i < count; ++i) {
        const std::string id = "g-" + std::to_string(i);
        const std::string address = "a-" + std::to_string(i);
        // All of the group share name and key "k", so only id and address tell them apart.
        records.push_back(Record(kind, name, id.c_str(), "k", address.c_str()));
    }
    return records;
}

// A field filled to its width has no NUL, so the search is bounded: "ab\0\0" gives "ab", "abcd"
// gives all four bytes.
inline std::string Text(const char* field, size_t width) {
    const void* nul = std::memchr(field, 0, width);
    return std::string(field,
                       nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : width);
}
// The argument must be an array, since sizeof a pointer would give the wrong width.
#define TOV_TEXT(field) ::tov::test::Text((field), sizeof(field))

}  // namespace tov::test
