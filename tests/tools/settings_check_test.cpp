// The settings check of tovftp: what a settings file holds that the library
// takes silently but that likely is not what its writer meant.
#include "tools/settings_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tov::tools {
namespace {

struct CheckCase {
    const char* what;
    const char* text;
    std::vector<std::string> warnings;
};

TEST(SettingsCheck, WarnsOfWhatTheLibraryTakesSilently) {
    const CheckCase cases[] = {
        {"a clean file", "[Settings]\nLoginUser=aa\nLoginPassword=zq\nPipelining=yes\n", {}},
        {"section and keys in any case, comments and blanks",
         "; site\n[SETTINGS]\n  loginuser = aa\n# note\n\nmaxgroupentries=64\n",
         {}},
        {"a misspelt key",
         "[Settings]\nLoginPasword=zq\n",
         {"line 2: unknown key \"LoginPasword\" is not read (did you mean LoginPassword?)"}},
        {"a key of another section is not ours to judge", "[Other]\nColour=blue\n[Settings]\n", {}},
        {"no [Settings] section",
         "LoginUser=aa\n",
         {"no [Settings] section: none of the file's keys are read"}},
        {"a comment after a value",
         "[Settings]\r\nLoginPassword=secret ; set in May\r\n",
         {"line 2: the value of LoginPassword holds ';': it is taken whole, a comment cannot "
          "follow a value"}},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CheckSettingsText(c.text), c.warnings);
    }
}

// A warning never repeats a value, so the password stays out of it.
TEST(SettingsCheck, NeverShowsAValue) {
    for (const std::string& warning :
         CheckSettingsText("[Settings]\nLoginPassword=s3cret;x\nPasword=s3cret\n")) {
        EXPECT_EQ(warning.find("s3cret"), std::string::npos) << warning;
    }
}

}  // namespace
}  // namespace tov::tools
