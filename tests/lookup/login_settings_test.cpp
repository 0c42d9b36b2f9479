#include "lookup/login_settings.h"
#include "lookup/settings_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

#include "lookup/settings_ini.h"
#include "settings_fixture.h"

namespace tov {
namespace {

LoginSettings Defaults() {
    LoginSettings settings;
    SetDefaultLoginSettings(settings);
    return settings;
}

TEST(IsValidCredential, RefusesWhatCannotTravelInACommandLine) {
    EXPECT_TRUE(IsValidCredential("aa"));
    EXPECT_TRUE(IsValidCredential(""));
    EXPECT_TRUE(IsValidCredential(std::string(kMaxCredentialLength, 'x').c_str()));
    EXPECT_FALSE(IsValidCredential(std::string(kMaxCredentialLength + 1, 'x').c_str()));
    EXPECT_FALSE(IsValidCredential("a\rb"));
    EXPECT_FALSE(IsValidCredential("a\nb"));
    EXPECT_FALSE(IsValidCredential("ab\r\n"));
    EXPECT_FALSE(IsValidCredential(nullptr));
}

struct IniCase {
    const char* label;
    std::string text;
    bool accepted;
    std::string user;
    std::string password;
};

// Test names and failure messages show the row by its label.
void PrintTo(const IniCase& row, std::ostream* out) { *out << row.label; }

class SettingsIni : public testing::TestWithParam<IniCase> {};

TEST_P(SettingsIni, ParsesTheSettingsSection) {
    const IniCase& c = GetParam();
    LoginSettings settings = Defaults();
    EXPECT_EQ(ApplySettingsIni(c.text.data(), c.text.size(), settings), c.accepted);
    if (!c.accepted) return;
    EXPECT_EQ(settings.user, c.user);
    EXPECT_EQ(settings.password, c.password);

    // Fed one byte at a time, the parser reads the same.
    LoginSettings piecewise = Defaults();
    SettingsIniParser parser(piecewise);
    for (char ch : c.text) parser.Feed(&ch, 1);
    EXPECT_TRUE(parser.Finish());
    EXPECT_EQ(std::string(piecewise.user), c.user);
    EXPECT_EQ(std::string(piecewise.password), c.password);
}

const std::string kLongest(kMaxCredentialLength, 'L');

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsIni,
    testing::Values(
        IniCase{"Plain", "[Settings]\nLoginUser=bob\nLoginPassword=secret\n", true, "bob",
                "secret"},
        IniCase{"CrLfLinesAndNoFinalLineEnd", "[Settings]\r\nLoginUser=bob\r\nLoginPassword=secret",
                true, "bob", "secret"},
        IniCase{"EmptyText", "", true, "aa", "zq"},
        IniCase{"OtherSectionsIgnored",
                "LoginUser=before\n[Other]\nLoginUser=other\n[Settings]\nLoginPassword=p\n"
                "[Later]\nLoginUser=later\n",
                true, "aa", "p"},
        IniCase{"NamesIgnoreCase", "[settings]\nloginuser=bob\nLOGINPASSWORD=pw\n", true, "bob",
                "pw"},
        IniCase{"BlanksAroundNamesAndValues", "  [ Settings ]  \n\t LoginUser \t=  bob  \t\n", true,
                "bob", "zq"},
        IniCase{"QuotesKeepBlanks", "[Settings]\nLoginPassword=\" two words \"\n", true, "aa",
                " two words "},
        IniCase{"CommentsIgnored", "[Settings]\n;LoginUser=x\n# LoginPassword=y\n", true, "aa",
                "zq"},
        IniCase{"FirstOccurrenceCounts", "[Settings]\nLoginUser=first\nLoginUser=second\n", true,
                "first", "zq"},
        IniCase{"EmptyValue", "[Settings]\nLoginPassword=\n", true, "aa", ""},
        IniCase{"EqualsSignInValue", "[Settings]\nLoginPassword=a=b\n", true, "aa", "a=b"},
        IniCase{"ByteOrderMark", "\xEF\xBB\xBF[Settings]\nLoginUser=bom\n", true, "bom", "zq"},
        IniCase{"LongestValue", "[Settings]\nLoginUser=" + kLongest + "\n", true, kLongest, "zq"},
        IniCase{"OverlongLineOfAnotherKey",
                "[Settings]\nOther=" + std::string(5000, 'o') + "\nLoginUser=bob\n", true, "bob",
                "zq"},
        IniCase{"ValueTooLong", "[Settings]\nLoginUser=" + kLongest + "L\n", false, "", ""},
        IniCase{"ValueFarTooLong", "[Settings]\nLoginPassword=" + std::string(5000, 'p') + "\n",
                false, "", ""},
        IniCase{"CarriageReturnInValue", "[Settings]\nLoginUser=a\rb\n", false, "", ""},
        IniCase{"NulInValue", std::string("[Settings]\nLoginPassword=a\0b\n", 29), false, "", ""},
        IniCase{"RefusedValueInOtherSectionIgnored", "[Other]\nLoginUser=a\rb\n", true, "aa",
                "zq"}),
    [](const testing::TestParamInfo<IniCase>& row) { return std::string(row.param.label); });

// The whole load: defaults, file beside the module (here a folder of the
// test's own), environment.
class LoadLoginSettingsTest : public test::SettingsFixture {};

TEST_F(LoadLoginSettingsTest, DefaultsWithoutFileOrEnvironment) {
    LoginSettings settings;
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_STREQ(settings.user, "aa");
    EXPECT_STREQ(settings.password, "zq");
}

TEST_F(LoadLoginSettingsTest, FileIsReadAfreshAtEveryCall) {
    WriteSettingsFile("[Settings]\nLoginUser=fileuser\nLoginPassword=filepass\n");
    LoginSettings settings;
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_STREQ(settings.user, "fileuser");
    EXPECT_STREQ(settings.password, "filepass");

    WriteSettingsFile("[Settings]\nLoginUser=changed\n");
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_STREQ(settings.user, "changed");
    EXPECT_STREQ(settings.password, "zq");
}

TEST_F(LoadLoginSettingsTest, EnvironmentOverridesTheFile) {
    WriteSettingsFile("[Settings]\nLoginUser=fileuser\nLoginPassword=filepass\n");
    setenv(kUserEnvironmentVariable, "envuser", 1);
    LoginSettings settings;
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_STREQ(settings.user, "envuser");
    EXPECT_STREQ(settings.password, "filepass");

    setenv(kPasswordEnvironmentVariable, "", 1);
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_STREQ(settings.password, "");
}

TEST_F(LoadLoginSettingsTest, RefusedValues) {
    LoginSettings settings;
    setenv(kUserEnvironmentVariable, "user\r\nPASV", 1);
    EXPECT_FALSE(LoadLoginSettings(settings));
    unsetenv(kUserEnvironmentVariable);

    setenv(kPasswordEnvironmentVariable, std::string(kMaxCredentialLength + 1, 'p').c_str(), 1);
    EXPECT_FALSE(LoadLoginSettings(settings));
    unsetenv(kPasswordEnvironmentVariable);

    WriteSettingsFile("[Settings]\nLoginPassword=pass\rword\n");
    EXPECT_FALSE(LoadLoginSettings(settings));
    // A refused file value stays refused even when the environment sets the key.
    setenv(kPasswordEnvironmentVariable, "fine", 1);
    EXPECT_FALSE(LoadLoginSettings(settings));
}

// A file past the size limit is refused rather than read in part: a value
// straddling the limit would otherwise be taken cut short.
TEST_F(LoadLoginSettingsTest, FileLargerThanTheLimitIsRefused) {
    const std::string head = "[Settings]\n;";
    const std::string line = "\nLoginPassword=secretpassword123456\n";
    std::string text = head + std::string(kMaxSettingsFileSize - head.size() - 20, 'c');
    text += line;
    ASSERT_GT(text.size(), kMaxSettingsFileSize);
    WriteSettingsFile(text);
    LoginSettings settings;
    EXPECT_FALSE(LoadLoginSettings(settings));

    // Exactly at the limit, the file is still read whole.
    WriteSettingsFile(head + std::string(kMaxSettingsFileSize - head.size() - line.size(), 'c') +
                      line);
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_STREQ(settings.password, "secretpassword123456");
}

TEST_F(LoadLoginSettingsTest, FolderInsteadOfFileIsIgnored) {
    ASSERT_EQ(mkdir((Folder() + "/" + kSettingsFileName).c_str(), 0700), 0);
    LoginSettings settings;
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_STREQ(settings.user, "aa");
}

TEST(GetModuleFolder, IsTheFolderOfTheExecutableThatHoldsTheLibrary) {
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string expected(exe);
    expected.erase(expected.rfind('/'));

    char folder[4096];
    ASSERT_TRUE(GetModuleFolder(folder, sizeof folder));
    EXPECT_EQ(folder, expected);

    char tiny[4];
    EXPECT_FALSE(GetModuleFolder(tiny, sizeof tiny));
}

}  // namespace
}  // namespace tov
