// A settings file that is there but cannot be read: both exports refuse the
// call with result 1 before they connect, rather than send the default login.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "DllTovFtpCtrl.h"
#include "lookup/login_settings.h"
#include "settings_fixture.h"
#include "tests/support/fake_ftp_server.h"

namespace tov::test {
namespace {

using tov::test::FakeFtpServer;
using tov::test::Script;

class SettingsRefusal : public SettingsFixture {};

TEST_F(SettingsRefusal, UnreadableSettingsFileSendsNothing) {
    // A folder in the file's place: root reads any file, but no folder.
    ASSERT_EQ(mkdir((Folder() + "/" + kSettingsFileName).c_str(), 0700), 0);
    const std::string address = "127.0.12.22";
    FakeFtpServer::Options options;
    options.acceptWaitMillis = 300;
    FakeFtpServer server(address, 21, options);
    if (!server.Listening()) {
        GTEST_SKIP() << "binding port 21 on " << address
                     << " is not permitted here: " << std::strerror(errno);
    }
    server.Play(Script().Login().ExpectClose());

    char buffer[25] = "untouched";
    EXPECT_EQ(TOVGetAddress(address.c_str(), "id", "key", buffer), TOV_RESULT_NO_SESSION);
    EXPECT_STREQ(buffer, "untouched");
    int count = -7;
    GroupEntry entry;
    EXPECT_EQ(TOVGetGroupList(address.c_str(), "n", &count, &entry), TOV_RESULT_NO_SESSION);
    EXPECT_EQ(count, -7);
    server.Wait();
    EXPECT_EQ(server.ConnectionsAccepted(), 0);
}

}  // namespace
}  // namespace tov::test
