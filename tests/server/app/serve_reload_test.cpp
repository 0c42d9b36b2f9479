// A reload (SIGHUP) of a serving tovdird: a changed password applies to new
// sessions at once, live sessions go on, a faulty file changes nothing, and
// an option that needs a restart is named; a new TLS certificate is taken
// from its files.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "server/tls/tls_demo_certificate.h"
#include "tests/server/support/http_exchange.h"
#include "tests/server/support/server_test_support.h"
#include "tests/server/support/tovdird_process.h"
#include "tests/support/raw_ftp_client.h"

namespace tov::server {
namespace {

using test::WriteWholeFile;
using tov::test::RawFtpClient;

constexpr const char* kAddress = "127.0.6.62";

// The reply to PASS after USER aa and `password`, on a new session.
std::string LoginReply(uint16_t port, const std::string& password) {
    RawFtpClient client;
    if (!client.Connect(kAddress, port)) return "no connection";
    if (client.ReadLine().substr(0, 4) != "220 ") return "no greeting";
    client.Command("USER aa");
    return client.Command("PASS " + password).substr(0, 3);
}

TEST(ServeReload, AppliesANewPasswordWithoutDroppingLiveSessions) {
    const std::string dir = ::testing::TempDir();
    const std::string password = dir + "/tovdird-reload-password";
    const std::string config = dir + "/tovdird-reload.toml";
    const std::string options = std::string("demo = true\nlisten = \"") + kAddress +
                                ":0\"\npassword-file = \"" + password + "\"\n";
    WriteWholeFile(password, "first-secret\n");
    WriteWholeFile(config, options);
    test::TovdirdProcess server("tovdird-reload");
    ASSERT_TRUE(server.Start({"--config", config})) << server.Errors();
    const uint16_t port = server.LoggedPort(std::string("listen=") + kAddress + ":");
    ASSERT_NE(port, 0);

    RawFtpClient live;
    ASSERT_TRUE(live.Connect(kAddress, port));
    ASSERT_EQ(live.ReadLine().substr(0, 4), "220 ");
    live.Command("USER aa");
    ASSERT_EQ(live.Command("PASS first-secret").substr(0, 4), "230 ");

    WriteWholeFile(password, "second-secret\n");
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitForLog("event=reload-applied option=login")) << server.Log();
    EXPECT_EQ(LoginReply(port, "first-secret"), "530");
    EXPECT_EQ(LoginReply(port, "second-secret"), "230");
    EXPECT_EQ(live.Command("PASV").substr(0, 4), "227 ") << "the live session was dropped";

    // A faulty file: every fault logged with its line, nothing changed.
    WriteWholeFile(password, "third-secret\n");
    WriteWholeFile(config, options + "no-such-key = 1\nthreads = \"four\"\n");
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitForLog("event=reload-refused faults=2")) << server.Log();
    EXPECT_NE(server.Log().find("event=reload-fault problem=\"" + config +
                                ":4: unknown key \\\"no-such-key\\\"\""),
              std::string::npos)
        << server.Log();
    EXPECT_NE(server.Log().find("event=reload-fault problem=\"" + config +
                                ":5: threads wants an integer\""),
              std::string::npos)
        << server.Log();
    EXPECT_EQ(LoginReply(port, "second-secret"), "230");

    // What only a restart applies is named, and the login goes on applying.
    WriteWholeFile(config, options + "max-clients = 5\n");
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitForLog("event=reload-needs-restart option=max-clients")) << server.Log();
    EXPECT_EQ(LoginReply(port, "third-secret"), "230");
    EXPECT_EQ(live.Command("PASV").substr(0, 4), "227 ");
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(server.Stop(), 0);
    // No password reaches the log.
    for (const char* secret : {"first-secret", "second-secret", "third-secret"}) {
        EXPECT_EQ(server.Log().find(secret), std::string::npos) << secret;
    }
}

// The reply greeting a new connection from this host: 220, or 421 when
// its connections are at their bound.
std::string Greeting(RawFtpClient& client, uint16_t port) {
    if (!client.Connect(kAddress, port)) return "no connection";
    return client.ReadLine().substr(0, 3);
}

// The bounds, the timeouts, the log level and the log file apply while
// serving, to live sessions where they can; a log file that cannot be
// opened is a fault like any other, and then nothing changes.
TEST(ServeReload, AppliesLimitsTimeoutsAndTheLogWhileServing) {
    const std::string dir = ::testing::TempDir();
    const std::string config = dir + "/tovdird-reload-live.toml";
    const std::string moved = dir + "/tovdird-reload-live-moved.log";
    (void)std::remove(moved.c_str());
    const std::string base = std::string("demo = true\nlisten = \"") + kAddress + ":0\"\n";
    WriteWholeFile(config, base + "max-per-address = 2\n");
    test::TovdirdProcess server("tovdird-reload-live");
    // Logging to standard error, so that the file may name a log file later.
    ASSERT_TRUE(server.Start({"--config", config}, false)) << server.Errors();
    const uint16_t port = server.LoggedPort(std::string("listen=") + kAddress + ":");
    ASSERT_NE(port, 0);
    const auto reload = [&](const std::string& options, const std::string& logged,
                            const std::string& path = {}) {
        WriteWholeFile(config, base + options);
        server.Signal(SIGHUP);
        return server.WaitForLog(logged, path);
    };

    RawFtpClient first;
    RawFtpClient second;
    RawFtpClient third;
    ASSERT_EQ(Greeting(first, port), "220");
    ASSERT_EQ(Greeting(second, port), "220");
    EXPECT_EQ(Greeting(third, port), "421");
    ASSERT_TRUE(
        reload("max-per-address = 3\n", "event=reload-applied option=max-per-address from=2 to=3"))
        << server.Log();
    EXPECT_EQ(Greeting(third, port), "220");
    third.Close();

    // The level: a lookup's exchange is logged from now on.
    EXPECT_TRUE(test::DemoLookupWorks(kAddress, port));
    ASSERT_TRUE(reload("max-per-address = 3\nlog-level = \"debug\"\n",
                       "event=reload-applied option=log-level from=info to=debug"))
        << server.Log();
    EXPECT_EQ(server.Log().find("event=exchange "), std::string::npos);
    EXPECT_TRUE(test::DemoLookupWorks(kAddress, port));
    EXPECT_TRUE(server.WaitForLog("event=exchange ")) << server.Log();

    // A shorter idle limit reaches the sessions already open.
    ASSERT_TRUE(reload("max-per-address = 3\nlog-level = \"debug\"\nidle-timeout = 1\n",
                       "event=reload-applied option=idle-timeout from=60 to=1"))
        << server.Log();
    EXPECT_EQ(first.ReadLine().substr(0, 4), "421 ") << "the idle session was not dropped";
    EXPECT_EQ(second.ReadLine().substr(0, 4), "421 ") << "the idle session was not dropped";
    EXPECT_TRUE(server.WaitForLog("reason=idle")) << server.Log();

    // The log file: lines go there from the reload on.
    const std::string toFile = "max-per-address = 3\nlog-file = \"" + moved + "\"\n";
    ASSERT_TRUE(reload(toFile, "event=reload-applied option=log-level from=debug to=info", moved))
        << test::ReadWholeFile(moved);
    EXPECT_NE(test::ReadWholeFile(moved).find(
                  "event=reload-applied option=log-file from=stderr to=" + moved),
              std::string::npos);
    EXPECT_NE(test::ReadWholeFile(moved).find("option=idle-timeout from=1 to=60"),
              std::string::npos);

    // A faulty file: the log file cannot be opened, the bound stays at 3.
    ASSERT_TRUE(reload("max-per-address = 1\nlog-file = \"/nonexistent/tovdird.log\"\n",
                       "event=reload-refused faults=1", moved))
        << test::ReadWholeFile(moved);
    EXPECT_NE(test::ReadWholeFile(moved).find(
                  "event=reload-fault problem=\"cannot open log file /nonexistent/tovdird.log"),
              std::string::npos);
    RawFtpClient fourth;
    ASSERT_EQ(Greeting(first, port), "220");
    ASSERT_EQ(Greeting(third, port), "220");
    // The places of the dropped sessions are given back as they close,
    // which a slow machine may still be doing.
    std::string greeting;
    for (int i = 0; i < 100 && (greeting = Greeting(fourth, port)) == "421"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(greeting, "220") << "the bound of 3 went on";

    // Back to standard error.
    const size_t before = server.Log().size();
    ASSERT_TRUE(reload("max-per-address = 3\n",
                       "event=reload-applied option=log-file from=" + moved + " to=stderr"))
        << server.Log();
    EXPECT_EQ(server.Log().find("event=reload-applied option=max-per-address", before),
              std::string::npos)
        << "max-per-address did not change";

    // The metrics endpoint: on, kept where it was when the new address is
    // taken (here by the FTP port), then off.
    const std::string metrics = std::string("max-per-address = 3\nmetrics-listen = \"") + kAddress;
    ASSERT_TRUE(
        reload(metrics + ":0\"\n", std::string("event=metrics url=http://") + kAddress + ":"))
        << server.Log();
    const uint16_t metricsPort = server.LoggedPort(std::string("url=http://") + kAddress + ":");
    ASSERT_NE(metricsPort, 0);
    EXPECT_NE(test::HttpGet(kAddress, metricsPort, "/metrics").find("tovdird_directory_up 1"),
              std::string::npos);
    ASSERT_TRUE(reload(metrics + ":" + std::to_string(port) + "\"\n", "event=reload-refused"))
        << server.Log();
    EXPECT_NE(server.Log().find("Address already in use"), std::string::npos) << server.Log();
    EXPECT_FALSE(test::HttpGet(kAddress, metricsPort, "/metrics").empty());
    ASSERT_TRUE(reload("max-per-address = 3\n",
                       "option=metrics-listen from=" + std::string(kAddress) + ":0 to=off"))
        << server.Log();
    EXPECT_TRUE(test::HttpGet(kAddress, metricsPort, "/metrics").empty());

    EXPECT_TRUE(server.Running());
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.Log().find("event=stopping", before), std::string::npos);
    (void)test::CheckedLogFile(test::ReadWholeFile(moved));
    (void)std::remove(moved.c_str());
}

TEST(ServeReload, TakesANewTlsCertificateAndRefusesAKeyOfAnotherOne) {
    const std::string dir = ::testing::TempDir();
    DemoCertificate first;
    DemoCertificate second;
    std::string error;
    ASSERT_TRUE(MakeDemoCertificate(kAddress, first, error)) << error;
    ASSERT_TRUE(MakeDemoCertificate(kAddress, second, error)) << error;
    const std::string certificate = dir + "/tovdird-reload-tls.pem";
    const std::string key = dir + "/tovdird-reload-tls.key";
    const std::string config = dir + "/tovdird-reload-tls.toml";
    WriteWholeFile(certificate, first.certificatePem);
    WriteWholeFile(key, first.keyPem);
    // A plain session as well (--tls-optional), to see it live through the reloads.
    WriteWholeFile(config, std::string("demo = true\nlisten = \"") + kAddress +
                               ":0\"\ntls-cert = \"" + certificate + "\"\ntls-key = \"" + key +
                               "\"\ntls-optional = true\n");
    test::TovdirdProcess server("tovdird-reload-tls");
    ASSERT_TRUE(server.Start({"--config", config})) << server.Errors();
    const uint16_t port = server.LoggedPort(std::string("listen=") + kAddress + ":");
    ASSERT_NE(port, 0);
    RawFtpClient live;
    ASSERT_TRUE(live.Connect(kAddress, port));
    ASSERT_EQ(live.ReadLine().substr(0, 4), "220 ");
    live.Command("USER aa");
    ASSERT_EQ(live.Command("PASS zq").substr(0, 4), "230 ");

    // The certificate alone changes: the old key is not the new certificate's.
    WriteWholeFile(certificate, second.certificatePem);
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitForLog("event=reload-refused")) << server.Log();
    EXPECT_NE(server.Log().find("the private key is not the certificate's"), std::string::npos)
        << server.Log();
    WriteWholeFile(key, second.keyPem);
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitForLog("event=reload-applied option=tls-cert")) << server.Log();
    EXPECT_EQ(live.Command("PASV").substr(0, 4), "227 ") << "the live session was dropped";
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace tov::server
