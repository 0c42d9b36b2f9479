// The login settings as the server sees them: through the environment,
// through the settings file, and refused before anything is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DllTovFtpCtrl.h"
#include "lookup/login_settings.h"
#include "lookup_test_support.h"
#include "query/query_formats.h"
#include "settings_fixture.h"

namespace tov::test {
namespace {

class LoginSettingsLookup : public SettingsFixture {
protected:
    // Runs both exports against a server that expects user and password.
    void ExpectBothExportsLogIn(int host, const std::string& user, const std::string& password) {
        // The user names are recorded by the server and compared below, while a wrong password
        // shows only because the server expects a certain one and the calls then fail.
        DialogueScript dialogue;
        dialogue.expectedUser = user;
        dialogue.expectedPassword = password;
        FakeDirectoryServer server(LoopbackAddress(3, host));
        server.SetDialogue(dialogue);
        server.SetHeld(QK_PRIMARY, 1);
        TOV_START_OR_SKIP(server);

        char address[25];
        EXPECT_EQ(TOVGetAddress(server.Address().c_str(), "i", "k", address), TOV_RESULT_OK);
        int count = -1;
        GroupEntry entries[2];
        EXPECT_EQ(TOVGetGroupList(server.Address().c_str(), "n", &count, entries), TOV_RESULT_OK);
        EXPECT_EQ(count, 1);
        server.Stop();
        // Each export logs in for itself, so the user appears twice, once for the address and once
        // for the listing.
        EXPECT_EQ(server.Users(), (std::vector<std::string>{user, user}));
    }
};

TEST_F(LoginSettingsLookup, Defaults) { ExpectBothExportsLogIn(1, "aa", "zq"); }

TEST_F(LoginSettingsLookup, ThroughTheEnvironment) {
    // The blank has to survive: the server must get env user whole.
    setenv(kUserEnvironmentVariable, "env user", 1);
    setenv(kPasswordEnvironmentVariable, "env-pass", 1);
    ExpectBothExportsLogIn(2, "env user", "env-pass");
}

TEST_F(LoginSettingsLookup, ThroughTheSettingsFile) {
    WriteSettingsFile("[Settings]\r\nLoginUser=file-user\r\nLoginPassword=file-pass\r\n");
    ExpectBothExportsLogIn(3, "file-user", "file-pass");
}

TEST_F(LoginSettingsLookup, EnvironmentOverridesTheFile) {
    WriteSettingsFile("[Settings]\nLoginUser=file-user\nLoginPassword=file-pass\n");
    // Overriding works key by key: only the password is set here, so the user still comes from the
    // file.
    setenv(kPasswordEnvironmentVariable, "env-pass", 1);
    ExpectBothExportsLogIn(4, "file-user", "env-pass");
}

// Each row puts one bad value in one place, either a variable or the file.
struct RefusedCase {
    const char* label;
    const char* variable;  // null: no environment variable
    std::string value;
    const char* fileText;  // null: no settings file
};

const RefusedCase kRefused[] = {
    {"UserWithCrLf", kUserEnvironmentVariable, "aa\r\nPASV", nullptr},
    {"PasswordWithLf", kPasswordEnvironmentVariable, "zq\nRETR x", nullptr},
    {"PasswordTooLong", kPasswordEnvironmentVariable, std::string(kMaxCredentialLength + 1, 'p'),
     nullptr},
    {"FileUserWithCr", nullptr, "", "[Settings]\nLoginUser=a\rPASV\n"},
};

// A credential that cannot travel safely stops the call before it connects.
TEST_F(LoginSettingsLookup, RefusedCredentialsSendNothing) {
    int host = 10;
    for (const RefusedCase& c : kRefused) {
        SCOPED_TRACE(c.label);
        // A row sets at most one variable, so both are cleared first; a bad value left from the
        // row before would cause the refusal instead.
        unsetenv(kUserEnvironmentVariable);
        unsetenv(kPasswordEnvironmentVariable);
        // An empty file is accepted and leaves the defaults, so this also removes the text of an
        // earlier row.
        WriteSettingsFile(c.fileText != nullptr ? c.fileText : "");
        if (c.variable != nullptr) setenv(c.variable, c.value.c_str(), 1);

        FakeDirectoryServer server(LoopbackAddress(3, host++));
        // With a record to find, a call that got through would change the address and the count.
        server.SetHeld(QK_PRIMARY, 1);
        TOV_START_OR_SKIP(server);
        // Both outputs start with recognisable values, so a refusal that cleared them would show.
        char address[25] = "untouched";
        int count = 77;
        GroupEntry entry;
        EXPECT_EQ(TOVGetAddress(server.Address().c_str(), "i", "k", address),
                  TOV_RESULT_NO_SESSION);
        EXPECT_EQ(TOVGetGroupList(server.Address().c_str(), "n", &count, &entry),
                  TOV_RESULT_NO_SESSION);
        server.Stop();
        EXPECT_STREQ(address, "untouched");
        EXPECT_EQ(count, 77);
        EXPECT_EQ(server.Connections(), 0);
    }
}

}  // namespace
}  // namespace tov::test
