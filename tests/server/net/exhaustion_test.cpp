// The server when descriptors run out: in a child process under a low
// descriptor limit of its own, in a network namespace of its own where that
// is permitted, so that the shortage reaches nothing else on the machine.
#include <gtest/gtest.h>

#include "tests/server/support/forked_server.h"
#include "tests/server/support/server_test_support.h"
#include "tests/support/raw_ftp_client.h"

namespace tov::server {
namespace {

using test::ForkedServer;
using tov::test::RawFtpClient;

class ExhaustionTest : public ::testing::Test {
protected:
    // Where namespaces are not permitted the child's own limit still keeps
    // the shortage to itself.
    void SetUp() override { (void)test::EnterOwnNetworkNamespace(); }
};

TEST_F(ExhaustionTest, FitsMaxClientsToTheDescriptorLimitOrRefusesToStart) {
    ServerConfig config;
    config.threads = 2;
    config.maxClients = 1000;
    {
        ForkedServer server;
        ASSERT_TRUE(server.Start("127.0.9.1", 128, config)) << server.Error();
        EXPECT_GT(server.MaxClients(), 0);
        EXPECT_LT(server.MaxClients(), 1000);
        EXPECT_EQ(server.CountReports("--max-clients lowered from 1000 to " +
                                      std::to_string(server.MaxClients())),
                  1);
        EXPECT_TRUE(test::DemoLookupWorks("127.0.9.1", server.Port()));
        EXPECT_TRUE(server.Stop());
    }
    {
        ForkedServer server;
        EXPECT_FALSE(server.Start("127.0.9.1", 60, config));
        EXPECT_NE(server.Error().find("leaves no room"), std::string::npos) << server.Error();
    }
}

TEST_F(ExhaustionTest, RefusesWhileDescriptorsAreOutAndRecovers) {
    ServerConfig config;
    config.threads = 2;
    config.maxClients = 16;
    ForkedServer server;
    ASSERT_TRUE(server.Start("127.0.9.2", 256, config)) << server.Error();
    // A whole exchange first. Besides showing the server serves, it lets
    // UBSan's type checks meet the types they will see: they read memory
    // through a pipe, so a type first checked while descriptors are out
    // would be reported as broken.
    EXPECT_TRUE(test::DemoLookupWorks("127.0.9.2", server.Port()));
    RawFtpClient member;
    ASSERT_EQ(member.LogIn("127.0.9.2", server.Port()), "230 Logged in");

    ASSERT_EQ(server.Tell('f', "filled ").substr(0, 7), "filled ");
    // Each waiting client is answered and let go, none is left hanging.
    for (int i = 0; i < 3; ++i) {
        RawFtpClient client;
        ASSERT_TRUE(client.Connect("127.0.9.2", server.Port()));
        EXPECT_EQ(client.ReadLine(), "421 Server busy, try again later") << i;
    }
    EXPECT_EQ(member.Command("PASV"), "425 Cannot open passive connection");
    EXPECT_EQ(member.Command("NOOP"), "200 OK") << "a connected client is still served";

    ASSERT_EQ(server.Tell('r', "released"), "released");
    EXPECT_TRUE(test::DemoLookupWorks("127.0.9.2", server.Port()));
    server.Collect(200);
    EXPECT_EQ(server.CountReports("event=accept-paused"), 1) << "logged once per episode";
    EXPECT_EQ(server.CountReports("event=accepting"), 1);
    EXPECT_TRUE(server.Stop()) << "the server went on and stopped cleanly";
}

}  // namespace
}  // namespace tov::server
