// A tovdird server inside the test process, on a loopback address of the
// test's own, over a directory of its own (test::TestDatabase). It stops
// when it goes out of scope.
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/net/directory_server.h"
#include "server/records/record_import.h"
#include "server/store/directory_open.h"
#include "tests/server/support/logfmt.h"
#include "tests/server/support/server_test_support.h"

namespace tov::test {

// Helpers of the server's tests, in the server's terms.
using namespace ::tov::server;  // NOLINT(google-build-using-namespace)

class TestDirectoryServer {
public:
    ~TestDirectoryServer() { m_server.Stop(); }

    // Serves `records` on address:port (0: any free port). config supplies
    // everything but the address and the log; without a database, one of
    // the test's own (test::TestDatabase).
    bool Start(const std::string& address, uint16_t port, const std::vector<KindedRecord>& records,
               ServerConfig config = {}) {
        static std::atomic<int> counter{0};
        const std::string database = config.database.empty()
                                         ? TestDatabase("fixture-" + std::to_string(counter++))
                                         : config.database;
        std::string error;
        m_keeper = OpenDirectory(database, error);
        if (m_keeper == nullptr || !StoreRecords(*m_keeper, records, error)) {
            m_error = error;
            return false;
        }
        return StartOn(database, address, port, std::move(config));
    }
    // Serves the directory another server (or a test) keeps in `database`.
    bool StartOn(const std::string& database, const std::string& address, uint16_t port,
                 ServerConfig config = {}) {
        config.database = database;
        config.listenAddress = address;
        config.port = port;
        // Every line is logged and checked; the tests look for them all.
        config.logLevel = LogLevel::Trace;
        config.log = [this](const std::string& line) {
            (void)CheckedLogLine(line, false);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_logs.push_back(line);
        };
        if (!m_server.Start(config, m_error)) return false;
        m_database = database;
        return true;
    }
    // Stops serving at once; the logs stay readable.
    void Stop() { m_server.Stop(); }
    const std::string& Database() const { return m_database; }
    uint16_t Port() const { return m_server.Port(); }
    DirectoryServer& Server() { return m_server; }
    uint16_t MetricsPort() const { return m_server.MetricsPort(); }
    const std::string& Error() const { return m_error; }
    std::vector<std::string> Logs() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_logs;
    }
    bool Logged(const std::string& part) {
        for (const std::string& line : Logs()) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::unique_ptr<DirectoryConnection> m_keeper;
    DirectoryServer m_server;
    std::string m_error;
    std::string m_database;
    std::mutex m_mutex;
    std::vector<std::string> m_logs;
};

}  // namespace tov::test
