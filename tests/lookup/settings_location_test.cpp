// Where the settings file would be is not known: the call is refused, as for
// a file that is there but cannot be read, instead of going on without it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lookup/login_settings.h"
#include "tests/lookup/settings_fixture.h"

namespace tov {
namespace {

using SettingsLocation = test::SettingsFixture;

TEST_F(SettingsLocation, APathTooLongToBuildRefusesTheSettings) {
    struct Case {
        const char* what;
        size_t folderLength;
    };
    const Case cases[] = {
        {"the folder itself does not fit", 5000},
        {"the folder fits, the file name after it does not", 4090},
    };
    // Even values that need no file: the file's own would come first.
    setenv(kUserEnvironmentVariable, "env-user", 1);
    setenv(kPasswordEnvironmentVariable, "env-password", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = "/" + std::string(c.folderLength - 1, 'd');
        SetSettingsFolderOverride(folder.c_str());
        LoginSettings settings;
        SettingsProblem problem = SettingsProblem::None;
        EXPECT_FALSE(LoadLoginSettings(settings, &problem));
        EXPECT_EQ(problem, SettingsProblem::File);
    }
    SetSettingsFolderOverride(Folder().c_str());
    LoginSettings settings;
    EXPECT_TRUE(LoadLoginSettings(settings));
}

}  // namespace
}  // namespace tov
