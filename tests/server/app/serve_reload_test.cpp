// A reload (SIGHUP) of a serving tovdird: a changed password applies to new
// sessions at once, live sessions go on, a faulty file changes nothing, and
// an option that needs a restart is named; a new TLS certificate is taken
// from its files.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "server/tls/tls_demo_certificate.h"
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
    const uint16_t port = server.LoggedPort(std::string("records on ") + kAddress + ":");
    ASSERT_NE(port, 0);

    RawFtpClient live;
    ASSERT_TRUE(live.Connect(kAddress, port));
    ASSERT_EQ(live.ReadLine().substr(0, 4), "220 ");
    live.Command("USER aa");
    ASSERT_EQ(live.Command("PASS first-secret").substr(0, 4), "230 ");

    WriteWholeFile(password, "second-secret\n");
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitForLog("reload: the login changed")) << server.Log();
    EXPECT_EQ(LoginReply(port, "first-secret"), "530");
    EXPECT_EQ(LoginReply(port, "second-secret"), "230");
    EXPECT_EQ(live.Command("PASV").substr(0, 4), "227 ") << "the live session was dropped";

    // A faulty file: every fault logged with its line, nothing changed.
    WriteWholeFile(password, "third-secret\n");
    WriteWholeFile(config, options + "no-such-key = 1\nthreads = \"four\"\n");
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitForLog("the settings in force stay")) << server.Log();
    EXPECT_NE(server.Log().find("reload: " + config + ":4: unknown key \"no-such-key\""),
              std::string::npos)
        << server.Log();
    EXPECT_NE(server.Log().find("reload: " + config + ":5: threads wants an integer"),
              std::string::npos)
        << server.Log();
    EXPECT_EQ(LoginReply(port, "second-secret"), "230");

    // What only a restart applies is named, and the login goes on applying.
    WriteWholeFile(config, options + "max-clients = 5\n");
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitForLog("reload: max-clients changed; a restart applies it"))
        << server.Log();
    EXPECT_EQ(LoginReply(port, "third-secret"), "230");
    EXPECT_EQ(live.Command("PASV").substr(0, 4), "227 ");
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(server.Stop(), 0);
    // No password reaches the log.
    for (const char* secret : {"first-secret", "second-secret", "third-secret"}) {
        EXPECT_EQ(server.Log().find(secret), std::string::npos) << secret;
    }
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
    const uint16_t port = server.LoggedPort(std::string("records on ") + kAddress + ":");
    ASSERT_NE(port, 0);
    RawFtpClient live;
    ASSERT_TRUE(live.Connect(kAddress, port));
    ASSERT_EQ(live.ReadLine().substr(0, 4), "220 ");
    live.Command("USER aa");
    ASSERT_EQ(live.Command("PASS zq").substr(0, 4), "230 ");

    // The certificate alone changes: the old key is not the new certificate's.
    WriteWholeFile(certificate, second.certificatePem);
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitForLog("the settings in force stay")) << server.Log();
    EXPECT_NE(server.Log().find("the private key is not the certificate's"), std::string::npos)
        << server.Log();
    WriteWholeFile(key, second.keyPem);
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitForLog("reload: the TLS certificate changed")) << server.Log();
    EXPECT_EQ(live.Command("PASV").substr(0, 4), "227 ") << "the live session was dropped";
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace tov::server
