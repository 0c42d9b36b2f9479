// The metrics endpoint under a flood, in a network namespace of its own:
// endless header fields and idle connections are cut off within its
// bounds, while the FTP side goes on serving and scrapes are answered.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/limits/descriptor_budget.h"
#include "server/records/demo_directory.h"
#include "tests/server/support/forked_server.h"
#include "tests/server/support/http_exchange.h"
#include "tests/server/support/server_test_support.h"
#include "tests/server/support/test_directory_server.h"
#include "tests/support/process_figures.h"
#include "tests/support/raw_ftp_client.h"

namespace tov::server {
namespace {

constexpr const char* kAddress = "127.0.41.1";

class MetricsFloodTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)test::EnterOwnNetworkNamespace();
        ServerConfig config;
        config.threads = 2;
        config.metricsAddress = kAddress;
        ASSERT_TRUE(m_server.Start(kAddress, 0, DemoRecords(), config)) << m_server.Error();
        ASSERT_FALSE(test::HttpGet(kAddress, m_server.MetricsPort(), "/metrics").empty());
    }
    test::TestDirectoryServer m_server;
};

TEST_F(MetricsFloodTest, EndlessHeaderFieldsAreCutOffAndLeaveNoMemoryBehind) {
    ASSERT_TRUE(test::DemoLookupWorks(kAddress, m_server.Port()));
    const long before = test::ResidentKib(getpid());
    // Each connection offers up to 16 MiB of fields; the server reads 4 KiB.
    constexpr size_t kOffered = size_t{16} << 20;
    const std::string fields = [] {
        std::string chunk;
        while (chunk.size() < 64 * 1024) chunk += "X-Flood: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
        return chunk;
    }();
    for (int c = 0; c < 8; ++c) {
        const int fd = test::ConnectFrom({}, kAddress, m_server.MetricsPort());
        ASSERT_GE(fd, 0);
        const std::string line = "GET /metrics HTTP/1.1\r\n";
        size_t sent = static_cast<size_t>(send(fd, line.data(), line.size(), MSG_NOSIGNAL));
        while (sent < kOffered) {
            const ssize_t n = send(fd, fields.data(), fields.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        close(fd);
        EXPECT_LT(sent, kOffered) << "the server took all " << sent << " bytes of header fields";
    }
    EXPECT_TRUE(test::DemoLookupWorks(kAddress, m_server.Port()));
    const long after = test::ResidentKib(getpid());
    EXPECT_LT(after - before, 8 * 1024)
        << "resident memory went from " << before << " KiB to " << after << " KiB";
    // Too many fields, within the bytes allowed, are refused as well.
    std::string many = "GET /metrics HTTP/1.1\r\n";
    for (int i = 0; i < 40; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
    EXPECT_EQ(test::HttpExchange(kAddress, m_server.MetricsPort(), many + "\r\n").substr(0, 12),
              "HTTP/1.1 431");
}

TEST_F(MetricsFloodTest, IdleConnectionsHoldNoMoreThanTheBoundAndScrapesGoOn) {
    const int before = test::OpenDescriptors(getpid());
    constexpr int kIdle = 300;
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        const int fd = test::ConnectFrom({}, kAddress, m_server.MetricsPort());
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    // A scrape and a lookup during the flood: the newest connection is served.
    EXPECT_FALSE(test::HttpGet(kAddress, m_server.MetricsPort(), "/metrics").empty());
    EXPECT_TRUE(test::DemoLookupWorks(kAddress, m_server.Port()));
    // What the server holds beyond the clients' own descriptors; it may
    // take a moment to close the oldest.
    int held = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        held = test::OpenDescriptors(getpid()) - before - kIdle;
        if (held <= kMetricsDescriptors) break;
        usleep(20'000);
    }
    EXPECT_LE(held, kMetricsDescriptors) << "the server holds " << held << " more descriptors";
    for (const int fd : idle) close(fd);
    EXPECT_FALSE(test::HttpGet(kAddress, m_server.MetricsPort(), "/metrics").empty());
}

// What the endpoint answers besides GET /metrics.
TEST_F(MetricsFloodTest, AnswersOnlyGetOfTheMetricsPath) {
    const struct {
        const char* request;
        const char* status;
    } kCases[] = {
        {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200"},
        {"GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404"},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405"},
        {"GET /metrics HTTP/1.1\nHost: a\n\n", "HTTP/1.1 400"},
        {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(test::HttpExchange(kAddress, m_server.MetricsPort(), c.request).substr(0, 12),
                  c.status)
            << c.request;
    }
}

}  // namespace
}  // namespace tov::server
