// tovdird with commands that arrive before the replies to earlier ones: each
// line is carried out in turn and the replies come back in order, also when a
// command arrives while a transfer is still going on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DllTovFtpCtrl.h"
#include "lookup/lookup_runner.h"
#include "server/records/demo_directory.h"
#include "tests/server/support/server_test_support.h"
#include "tests/server/support/test_directory_server.h"
#include "tests/support/raw_ftp_client.h"

namespace tov::server {
namespace {

using test::TestDirectoryServer;
using tov::test::RawFtpClient;

constexpr const char* kAddress = "127.0.6.40";

class NameSink : public GroupEntrySink {
public:
    void Begin() override { addresses.clear(); }
    void Accept(const GroupEntry& entry) override { addresses.push_back(TOV_TEXT(entry.Address)); }
    std::vector<std::string> addresses;
};

TEST(PipelinedCommands, LibraryLookupsGiveWhatTheyGiveStepByStep) {
    TestDirectoryServer server;
    std::vector<KindedRecord> records = test::Group(QK_PRIMARY, "big", 45);
    const auto secondary = test::Group(QK_SECONDARY, "big", 3);
    records.insert(records.end(), secondary.begin(), secondary.end());
    records.push_back(test::Record(QK_SECONDARY, "solo", "only-2nd", "k2", "10.9.9.9"));
    ASSERT_TRUE(server.Start(kAddress, 0, records)) << server.Error();

    for (const bool pipelining : {false, true}) {
        SCOPED_TRACE(pipelining ? "pipelined" : "step by step");
        LookupTarget target{kAddress, server.Port(), "aa", "zq"};
        target.pipelining = pipelining;
        NameSink sink;
        ASSERT_EQ(RunGroupListing(target, "big", sink), TOV_RESULT_OK);
        ASSERT_EQ(sink.addresses.size(), 48u);
        EXPECT_EQ(sink.addresses[44], "a-44");
        EXPECT_EQ(sink.addresses[47], "a-2");

        char address[25] = {};
        EXPECT_EQ(RunAddressLookup(target, "g-7", "k", address), TOV_RESULT_OK);
        EXPECT_STREQ(address, "a-7");
        EXPECT_EQ(RunAddressLookup(target, "only-2nd", "k2", address), TOV_RESULT_OK);
        EXPECT_STREQ(address, "10.9.9.9");
        EXPECT_EQ(RunAddressLookup(target, "nobody", "k", address), TOV_RESULT_FAILED);

        target.password = "wrong";
        EXPECT_EQ(RunAddressLookup(target, "g-7", "k", address), TOV_RESULT_NO_SESSION);
    }
}

TEST(PipelinedCommands, RepliesComeInTheOrderOfTheCommands) {
    TestDirectoryServer server;
    ASSERT_TRUE(server.Start(kAddress, 0, DemoRecords())) << server.Error();

    // A refused password: PASS and the PASV behind it are both refused.
    RawFtpClient refused;
    ASSERT_TRUE(refused.Connect(kAddress, server.Port()));
    EXPECT_EQ(refused.ReadLine().substr(0, 4), "220 ");
    ASSERT_TRUE(refused.Send("USER aa\r\nPASS wrong\r\nPASV\r\n"));
    EXPECT_EQ(refused.ReadLine().substr(0, 4), "331 ");
    EXPECT_EQ(refused.ReadLine().substr(0, 4), "530 ");
    EXPECT_EQ(refused.ReadLine().substr(0, 4), "530 ");

    // Logged in: the answers to USER, PASS and PASV in turn.
    RawFtpClient client;
    ASSERT_TRUE(client.Connect(kAddress, server.Port()));
    EXPECT_EQ(client.ReadLine().substr(0, 4), "220 ");
    ASSERT_TRUE(client.Send("USER aa\r\nPASS zq\r\nPASV\r\nPASV\r\n"));
    EXPECT_EQ(client.ReadLine().substr(0, 4), "331 ");
    EXPECT_EQ(client.ReadLine().substr(0, 4), "230 ");
    EXPECT_EQ(client.ReadLine().substr(0, 4), "227 ");
    EXPECT_EQ(client.ReadLine().substr(0, 4), "227 ");
}

}  // namespace
}  // namespace tov::server
