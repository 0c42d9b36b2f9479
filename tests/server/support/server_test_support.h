// Helpers for the server tests that use a directory: the records and
// queries of query_helpers.h, and test directories on either back end.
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
#include "server/records/record_import.h"
#include "server/store/sqlite/sqlite_store.h"
#include "tests/server/support/query_helpers.h"

namespace tov::test {

// Helpers of the server's tests, in the server's terms.
using namespace ::tov::server;  // NOLINT(google-build-using-namespace)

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

// One address lookup of the sample directory through the library's own
// session, logged in with the default credentials: true when it finds the
// address the sample holds.
inline bool DemoLookupWorks(const char* server, uint16_t port) {
    char address[25];
    return RunAddressLookup({server, port, "aa", "zq"}, "gw-01", "alpha", address) ==
               TOV_RESULT_OK &&
           std::strcmp(address, "192.0.2.10") == 0;
}

}  // namespace tov::test
