// Helpers for the server tests: requests as the library builds them,
// responses decoded as the library reads them, and test directories.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <pqxx/pqxx>
#include <string>
#include <vector>

#include "lookup/lookup_runner.h"
#include "query/base64.h"
#include "query/query_formats.h"
#include "server/directory_store.h"
#include "server/record_csv.h"

namespace tov::server::testing {

inline std::string RetrArgument(uint32_t kind, const DirRecord& query, int32_t start,
                                int32_t maxCount, uint8_t key = 0x5A) {
    const RequestImage image = EncodeQueryRequest(kind, query, start, maxCount, key);
    char text[1024];
    const int32_t length = Base64Encode(image.data(), static_cast<int32_t>(image.size()), text,
                                        static_cast<int32_t>(sizeof text));
    return std::string(text, static_cast<size_t>(length));
}

struct DecodedResponse {
    QueryHeader header{};
    uint8_t key = 0;
    std::vector<DirRecord> records;
};

inline DecodedResponse DecodeResponse(std::vector<uint8_t> data) {
    DecodedResponse response;
    if (data.size() < kQueryHeaderSize) return response;
    response.key = DecodeQueryHeader(data.data(), response.header);
    for (size_t at = kQueryHeaderSize; at + kWireRecordSize <= data.size(); at += kWireRecordSize) {
        response.records.emplace_back();
        DecodeDirRecord(data.data() + at, response.key, response.records.back());
    }
    return response;
}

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

// A name for an in-memory database of the test's own, shared by the
// connections of this process.
inline std::string MemoryDatabase(const std::string& tag) {
    return "file:tovdird-test-" + tag + "?mode=memory&cache=shared";
}

// The PostgreSQL database the store and server tests run against instead
// of SQLite, when TOVDIRD_TEST_POSTGRES names one (a postgresql:// URI).
inline std::string TestPostgres() {
    const char* uri = std::getenv("TOVDIRD_TEST_POSTGRES");
    return uri != nullptr ? uri : "";
}

// `uri` with the search path set to `schema`, so that a store opened on it
// keeps its tables there.
inline std::string InSchema(const std::string& uri, const std::string& schema) {
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           schema;
}

// A directory of the test's own, empty at first: an in-memory SQLite
// database, or with TOVDIRD_TEST_POSTGRES a fresh schema of that database.
inline std::string TestDatabase(const std::string& tag) {
    const std::string postgres = TestPostgres();
    if (postgres.empty()) return MemoryDatabase(tag);
    std::string schema = "t_";
    for (char c : tag.substr(0, 40)) {
        schema += std::isalnum(static_cast<unsigned char>(c)) != 0
                      ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                      : '_';
    }
    schema += "_" + std::to_string(getpid());
    pqxx::connection connection(postgres);
    pqxx::nontransaction tx(connection);
    tx.exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    tx.exec("CREATE SCHEMA " + schema);
    return InSchema(postgres, schema);
}

// The database of the test that is running, named after it.
inline std::string TestDatabaseOfThisTest() {
    return TestDatabase(::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// `count` records of `kind` under `name`, with ids g-0, g-1, ... and addresses a-0, ...
inline std::vector<KindedRecord> Group(uint32_t kind, const char* name, int count) {
    std::vector<KindedRecord> records;
    for (int i = 0; i < count; ++i) {
        const std::string id = "g-" + std::to_string(i);
        const std::string address = "a-" + std::to_string(i);
        records.push_back(Record(kind, name, id.c_str(), "k", address.c_str()));
    }
    return records;
}

// One address lookup of the sample directory through the library's own
// session, logged in with the default credentials: true when it finds the
// address the sample holds.
inline bool DemoLookupWorks(const char* server, uint16_t port) {
    char address[25];
    return RunAddressLookup({server, port, "aa", "zq"}, "gw-01", "alpha", address) ==
               TOV_RESULT_OK &&
           std::strcmp(address, "192.0.2.10") == 0;
}

inline std::string Text(const char* field, size_t width) {
    const void* nul = std::memchr(field, 0, width);
    return std::string(field,
                       nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : width);
}
#define TOV_TEXT(field) ::tov::server::testing::Text((field), sizeof(field))

}  // namespace tov::server::testing
