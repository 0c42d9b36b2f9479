/*
 * Follows the settings from text to a filled LoginSettings. The parsers are tried on strings in
 * memory, the INI text both whole and one byte at a time. LoadLoginSettings then runs over real
 * files and environment variables, where defaults come first, one file is laid over them and the
 * environment over that. Files and variables stay in place between the steps of a test, so the
 * order of the steps matters. Refusals are checked down to the SettingsProblem and, for a file,
 * the fault and line reported.
 */
#include "lookup/login_settings.h"
#include "lookup/settings_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "lookup/settings_ini.h"
#include "lookup/settings_search.h"
#include "settings_fixture.h"

namespace tov {
namespace {

// ApplySettingsIni changes only what the text sets, so the defaults have to be filled in first. A
// row that sets just the password still expects the user aa.
LoginSettings Defaults() {
    LoginSettings settings;
    SetDefaultLoginSettings(settings);
    return settings;
}

// The length limit is inclusive: kMaxCredentialLength characters pass, one more fails. A CR or LF
// is refused at any position, the end included, since it would end the FTP command early. Empty is
// a valid credential, null is not.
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

// The expected values count only for accepted text; the refused rows leave them empty because the
// test stops there.
struct IniCase {
    const char* label;
    // A std::string because a row may contain NUL bytes: NulInValue gives its length, 29, so that
    // the text is not cut at the NUL.
    std::string text;
    bool accepted;
    std::string user;
    std::string password;
    int32_t maxGroupEntries = kNoGroupEntryBound;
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
    EXPECT_EQ(settings.maxGroupEntries, c.maxGroupEntries);

    // Fed one byte at a time, the parser reads the same.
    LoginSettings piecewise = Defaults();
    // The parser writes into piecewise, which has to outlive it. Single bytes split every CR LF
    // pair, byte order mark and UTF-16 character between two calls, so the parser must carry its
    // state from one Feed to the next.
    SettingsIniParser parser(piecewise);
    for (char ch : c.text) parser.Feed(&ch, 1);
    // Only the end of input shows that a last line without a line end is complete, so the settings
    // are compared after Finish.
    EXPECT_TRUE(parser.Finish());
    EXPECT_EQ(std::string(piecewise.user), c.user);
    EXPECT_EQ(std::string(piecewise.password), c.password);
    EXPECT_EQ(piecewise.maxGroupEntries, c.maxGroupEntries);
}

// Exactly at the limit. Rows that add one more L to a login value in [Settings] must be refused.
const std::string kLongest(kMaxCredentialLength, 'L');

// text as UTF-16, each byte one character, with or without the byte order mark.
std::string Utf16(const std::string& text, bool bigEndian, bool mark) {
    std::string out;
    if (mark) out += bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : text) {
        // Appended as a character, because the string literal would add nothing. L becomes 00 4C
        // in big-endian order and 4C 00 in little-endian; a byte such as E9 becomes the character
        // U+00E9.
        if (bigEndian) out += '\0';
        out += c;
        if (!bigEndian) out += '\0';
    }
    return out;
}

// The first occurrence of a key counts and later ones are not even checked: MaxGroupEntries=3
// followed by MaxGroupEntries=x is accepted as 3. An overlong login value is refused in [Settings]
// but ignored in another section, as is an overlong line of another key. Empty text is valid, but
// keys without any [Settings] section are refused. In Utf16CharacterBeyondEightBits the bytes 00
// 01 are the character U+0100, which does not fit one byte and is refused rather than cut.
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
        IniCase{"MaxGroupEntries", "[Settings]\nmaxgroupentries = 40\n", true, "aa", "zq", 40},
        IniCase{"MaxGroupEntriesQuoted", "[Settings]\nMaxGroupEntries=\"7\"\n", true, "aa", "zq",
                7},
        IniCase{"FirstMaxGroupEntriesCounts", "[Settings]\nMaxGroupEntries=3\nMaxGroupEntries=x\n",
                true, "aa", "zq", 3},
        IniCase{"MaxGroupEntriesInOtherSectionIgnored", "[Other]\nMaxGroupEntries=x\n[Settings]\n",
                true, "aa", "zq"},
        IniCase{"MaxGroupEntriesZero", "[Settings]\nMaxGroupEntries=0\n", false, "", ""},
        IniCase{"MaxGroupEntriesEmpty", "[Settings]\nMaxGroupEntries=\n", false, "", ""},
        IniCase{"MaxGroupEntriesNotANumber", "[Settings]\nMaxGroupEntries=ten\n", false, "", ""},
        IniCase{"RefusedValueInOtherSectionIgnored",
                "[Other]\nLoginUser=" + kLongest + "LL\n[Settings]\n", true, "aa", "zq"},
        // What the Windows profile functions read is read the same.
        IniCase{"CarriageReturnLinesOnly",
                "[Settings]\rLoginUser=bob\rLoginPassword=pw\rMaxGroupEntries=5\r", true, "bob",
                "pw", 5},
        IniCase{"MixedLineEnds", "[Settings]\r\nLoginUser=bob\rLoginPassword=pw\n\r\n", true, "bob",
                "pw"},
        IniCase{"Utf16LittleEndianWithMark",
                Utf16("[Settings]\r\nLoginUser=bob\r\nMaxGroupEntries=5\r\n", false, true), true,
                "bob", "zq", 5},
        IniCase{"Utf16BigEndianWithMark",
                Utf16("[Settings]\nLoginPassword=pw\xE9\nMaxGroupEntries=7\n", true, true), true,
                "aa", "pw\xE9", 7},
        IniCase{"Utf16WithoutMarkIsNotText", Utf16("[Settings]\nLoginUser=bob\n", false, false),
                false, "", ""},
        IniCase{"Utf16CharacterBeyondEightBits",
                Utf16("[Settings]\nLoginUser=b", false, true) + std::string("\x00\x01", 2) +
                    Utf16("b\n", false, false),
                false, "", ""},
        IniCase{"Utf16HalfACharacter", Utf16("[Settings]\n", false, true) + "L", false, "", ""},
        IniCase{"KeysWithoutSettingsSection", "LoginUser=bob\nMaxGroupEntries=5\n", false, "", ""},
        IniCase{"KeysOnlyInOtherSections", "[Login]\nLoginUser=bob\n", false, "", ""},
        IniCase{"LineThatIsNoSetting", "[Settings]\nMaxGroupEntries 5\n", false, "", ""},
        IniCase{"SectionWithoutBracket", "[Settings\nLoginUser=bob\n", false, "", ""},
        IniCase{"KeyWithoutName", "[Settings]\n=bob\n", false, "", ""},
        IniCase{"ControlCharacter", "[Settings]\nLoginUser=b\x01ob\n", false, "", ""},
        IniCase{"CallTimeout", "[Settings]\nCallTimeout=5\n", true, "aa", "zq"},
        IniCase{"CallTimeoutZero", "[Settings]\nCallTimeout=0\n", false, "", ""},
        IniCase{"CallTimeoutNotWhole", "[Settings]\nCallTimeout=2.5\n", false, "", ""},
        IniCase{"CallTimeoutBeyondADay", "[Settings]\nCallTimeout=86401\n", false, "", ""}),
    [](const testing::TestParamInfo<IniCase>& row) { return std::string(row.param.label); });

// Digits only, with no sign, blank or exponent. Leading zeros are harmless, so 007 gives 7.
// 2147483647 is the largest bound, and one more is refused instead of wrapping to a negative
// number.
TEST(ParseMaxGroupEntries, OnlyAPositiveDecimalNumberIsABound) {
    const struct {
        const char* text;
        bool accepted;
        int32_t value;
    } cases[] = {
        {"1", true, 1},           {"20", true, 20},
        {"007", true, 7},         {"2147483647", true, INT32_MAX},
        {"2147483648", false, 0}, {"99999999999999999999", false, 0},
        {"0", false, 0},          {"", false, 0},
        {"-5", false, 0},         {"+5", false, 0},
        {"5 ", false, 0},         {"1e3", false, 0},
        {"0x10", false, 0},
    };
    for (const auto& c : cases) {
        int32_t value = -1;
        EXPECT_EQ(ParseMaxGroupEntries(c.text, std::strlen(c.text), &value), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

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

    // The same object is loaded again: the password goes back to zq because each load begins with
    // the defaults, not with the values of the last one.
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

    // A variable that is set but empty counts as set, so an empty password replaces the one from
    // the file.
    setenv(kPasswordEnvironmentVariable, "", 1);
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_STREQ(settings.password, "");
}

TEST_F(LoadLoginSettingsTest, RefusedValues) {
    LoginSettings settings;
    setenv(kUserEnvironmentVariable, "user\r\nPASV", 1);
    EXPECT_FALSE(LoadLoginSettings(settings));
    // Cleared so that the next refusal can come only from the password.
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
    // The semicolon opens a comment line that takes up the padding, so only the password line
    // behind it matters.
    const std::string head = "[Settings]\n;";
    const std::string line = "\nLoginPassword=secretpassword123456\n";
    // The padding ends 20 bytes before the limit and the password line has 36 bytes, so the file
    // is 16 bytes too long. A read that stopped at the limit would get 15 bytes up to the equals
    // sign and then secre as the password.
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

// Something at the settings file's place that cannot be read: its values
// cannot be known, so the defaults must not be sent in their place.
TEST_F(LoadLoginSettingsTest, FileThatIsThereButCannotBeReadIsRefused) {
    const std::string path = Folder() + "/" + kSettingsFileName;
    // make puts the obstacle in place and returns false if it could not, which leaves the case out
    // rather than failing it.
    const struct {
        const char* what;
        std::function<bool()> make;
    } cases[] = {
        {"a folder of that name", [&] { return mkdir(path.c_str(), 0700) == 0; }},
        {"a link to itself", [&] { return symlink(kSettingsFileName, path.c_str()) == 0; }},
        // Reading the process's memory at offset 0 fails with EIO.
        {"an I/O error", [&] { return symlink("/proc/self/mem", path.c_str()) == 0; }},
        {"no permission (not for root)",
         [&] {
             // The file itself is valid, so only its mode can cause the refusal. Root could read
             // it all the same, so the case is left out for root.
             WriteSettingsFile("[Settings]\nLoginPassword=p\n");
             return geteuid() != 0 && chmod(path.c_str(), 0) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        // mkdir and symlink fail if the name is taken, and the case would then be skipped
        // unnoticed. remove_all deletes a link itself, not its target; on the first round there
        // may be nothing to delete, hence the ignored error.
        std::filesystem::remove_all(path, ignored);
        if (!c.make()) continue;
        LoginSettings settings;
        SettingsProblem problem = SettingsProblem::None;
        EXPECT_FALSE(LoadLoginSettings(settings, &problem));
        EXPECT_EQ(problem, SettingsProblem::File);
    }
    // A link whose target is gone is there too: its values are not known.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    // Opening such a link gives the same error as a missing file, so the loader needs more than
    // that error to tell them apart.
    ASSERT_EQ(symlink("no-such-file", path.c_str()), 0);
    LoginSettings settings;
    SettingsProblem problem = SettingsProblem::None;
    SettingsFileProblem fileProblem;
    EXPECT_FALSE(LoadLoginSettings(settings, &problem, nullptr, &fileProblem));
    EXPECT_EQ(problem, SettingsProblem::File);
    EXPECT_EQ(fileProblem.fault, SettingsFileFault::Unreadable);

    // Only a name that is not there at all means no file.
    std::filesystem::remove_all(path, ignored);
    // The same objects still hold the last failure, so this also proves that a success resets
    // both.
    ASSERT_TRUE(LoadLoginSettings(settings, &problem, nullptr, &fileProblem));
    EXPECT_EQ(problem, SettingsProblem::None);
    EXPECT_EQ(fileProblem.fault, SettingsFileFault::None);
    EXPECT_STREQ(settings.user, "aa");
}

// A refused file says why, and on which line, for the tool and the failure
// reason to show.
TEST_F(LoadLoginSettingsTest, ARefusedFileSaysWhyAndWhere) {
    const struct {
        std::string text;
        SettingsFileFault fault;
        uint32_t line;
    } cases[] = {
        {"[Settings]\nLoginUser=bob\nnot a setting\n", SettingsFileFault::BadLine, 3},
        {"; keys follow\nLoginUser=bob\n", SettingsFileFault::NoSettingsSection, 2},
        {"[Settings]\r\rLoginUser=\x02\r", SettingsFileFault::NotText, 3},
        {std::string("\xFF\xFE[\0S\0\x01\x04", 8), SettingsFileFault::WideCharacter, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteSettingsFile(c.text);
        LoginSettings settings;
        SettingsProblem problem = SettingsProblem::None;
        SettingsFileProblem fileProblem;
        EXPECT_FALSE(LoadLoginSettings(settings, &problem, nullptr, &fileProblem));
        EXPECT_EQ(problem, SettingsProblem::File);
        EXPECT_EQ(fileProblem.fault, c.fault);
        EXPECT_EQ(fileProblem.line, c.line);
        EXPECT_STRNE(SettingsFileFaultText(fileProblem.fault), "no fault");
    }
}

TEST_F(LoadLoginSettingsTest, CallTimeoutFromTheFileAndTheEnvironment) {
    LoginSettings settings;
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_EQ(settings.callTimeoutSeconds, kNoCallTimeout);
    WriteSettingsFile("[Settings]\nCallTimeout=5\n");
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_EQ(settings.callTimeoutSeconds, 5);
    setenv(kCallTimeoutEnvironmentVariable, "12", 1);
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_EQ(settings.callTimeoutSeconds, 12);
    // The valid 5 in the file does not stand in for a refused variable. An empty value is refused
    // here, unlike an empty password, and 86401 is one second more than a day.
    for (const char* bad : {"", "0", "-3", "5s", "86401"}) {
        SCOPED_TRACE(bad);
        setenv(kCallTimeoutEnvironmentVariable, bad, 1);
        SettingsProblem problem = SettingsProblem::None;
        EXPECT_FALSE(LoadLoginSettings(settings, &problem));
        EXPECT_EQ(problem, SettingsProblem::CallTimeout);
    }
    unsetenv(kCallTimeoutEnvironmentVariable);
}

// The file beside the module, else the system's; never both.
TEST_F(LoadLoginSettingsTest, TheModuleFileComesBeforeTheSystemFile) {
    std::filesystem::create_directories(Folder() + "/system");
    // The temporary stream is closed at the end of the statement, so the file is complete when it
    // is loaded.
    std::ofstream(SystemFile()) << "[Settings]\nLoginUser=system\nMaxGroupEntries=9\n";
    WriteSettingsFile("[Settings]\nLoginUser=module\n");
    LoginSettings settings{};
    SettingsOrigin origin{};
    ASSERT_TRUE(LoadLoginSettings(settings, nullptr, &origin));
    EXPECT_STREQ(settings.user, "module");
    EXPECT_EQ(settings.maxGroupEntries, kNoGroupEntryBound);  // the system file is not read
    EXPECT_EQ(std::string(origin.file), Folder() + "/" + kSettingsFileName);
    // The origin is kept for each key: the user is in the file, the password is not and so stays a
    // default.
    EXPECT_EQ(origin.user, SettingSource::File);
    EXPECT_EQ(origin.password, SettingSource::Default);

    std::filesystem::remove(Folder() + "/" + kSettingsFileName);
    setenv(kPasswordEnvironmentVariable, "", 1);
    ASSERT_TRUE(LoadLoginSettings(settings, nullptr, &origin));
    EXPECT_STREQ(settings.user, "system");
    EXPECT_EQ(settings.maxGroupEntries, 9);
    EXPECT_EQ(std::string(origin.file), SystemFile());
    EXPECT_EQ(origin.password, SettingSource::Environment);
    // Both places were looked at, in order.
    EXPECT_EQ(std::string(origin.searched), Folder() + "/" + kSettingsFileName);
    // searched holds the paths one behind the other, each ended by a NUL, so the second starts one
    // past the NUL of the first.
    EXPECT_EQ(std::string(origin.searched + std::strlen(origin.searched) + 1), SystemFile());
}

TEST_F(LoadLoginSettingsTest, MaxGroupEntriesFromTheFileAndTheEnvironment) {
    LoginSettings settings;
    WriteSettingsFile("[Settings]\nMaxGroupEntries=40\n");
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_EQ(settings.maxGroupEntries, 40);

    setenv(kMaxGroupEntriesEnvironmentVariable, "12", 1);
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_EQ(settings.maxGroupEntries, 12);

    for (const char* refused : {"0", "", "-3", "many"}) {
        SCOPED_TRACE(refused);
        setenv(kMaxGroupEntriesEnvironmentVariable, refused, 1);
        SettingsProblem problem = SettingsProblem::None;
        EXPECT_FALSE(LoadLoginSettings(settings, &problem));
        EXPECT_EQ(problem, SettingsProblem::MaxGroupEntries);
    }

    // A refused file value stays refused even when the environment sets the
    // key, and it outranks a refused login value.
    const std::string tooLong = "LoginUser=" + std::string(kMaxCredentialLength + 1, 'u') + "\n";
    WriteSettingsFile("[Settings]\nMaxGroupEntries=none\n" + tooLong);
    setenv(kMaxGroupEntriesEnvironmentVariable, "12", 1);
    SettingsProblem problem = SettingsProblem::None;
    EXPECT_FALSE(LoadLoginSettings(settings, &problem));
    EXPECT_EQ(problem, SettingsProblem::MaxGroupEntries);

    // Without the bad bound, the overlong user is what gets reported.
    WriteSettingsFile("[Settings]\n" + tooLong);
    EXPECT_FALSE(LoadLoginSettings(settings, &problem));
    EXPECT_EQ(problem, SettingsProblem::Credential);
}

// Case is ignored but the whole text must match: y is refused, and so is yes with a blank behind
// it.
TEST(ParsePipelining, OnlyAYesOrANo) {
    const struct {
        const char* text;
        bool accepted;
        bool value;
    } cases[] = {
        {"1", true, true},         {"yes", true, true},  {"TRUE", true, true},
        {"On", true, true},        {"0", true, false},   {"no", true, false},
        {"False", true, false},    {"OFF", true, false}, {"", false, false},
        {"2", false, false},       {"y", false, false},  {"yes ", false, false},
        {"enabled", false, false},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so a parser that accepts without writing
        // is caught.
        bool value = !c.value;
        EXPECT_EQ(ParsePipelining(c.text, std::strlen(c.text), &value), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST_F(LoadLoginSettingsTest, PipeliningFromTheFileAndTheEnvironment) {
    LoginSettings settings;
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_FALSE(settings.pipelining);

    // Blanks and quotes are taken off before the value is judged, as with the other settings in
    // the file.
    WriteSettingsFile("[Settings]\npipelining = \"yes\"\n");
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_TRUE(settings.pipelining);

    setenv(kPipeliningEnvironmentVariable, "0", 1);
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_FALSE(settings.pipelining);

    setenv(kPipeliningEnvironmentVariable, "sometimes", 1);
    SettingsProblem problem = SettingsProblem::None;
    EXPECT_FALSE(LoadLoginSettings(settings, &problem));
    EXPECT_EQ(problem, SettingsProblem::Pipelining);

    // Removed so that the next refusal comes from the value in the file.
    unsetenv(kPipeliningEnvironmentVariable);
    WriteSettingsFile("[Settings]\nPipelining=maybe\n");
    EXPECT_FALSE(LoadLoginSettings(settings, &problem));
    EXPECT_EQ(problem, SettingsProblem::Pipelining);
}

// The library is linked into the test program, so its module folder is that of the executable.
TEST(GetModuleFolder, IsTheFolderOfTheExecutableThatHoldsTheLibrary) {
    // readlink writes no NUL; the zero fill and the one byte held back supply it.
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string expected(exe);
    // Drops the last slash as well, since the folder is returned without one.
    expected.erase(expected.rfind('/'));

    char folder[4096];
    ASSERT_TRUE(GetModuleFolder(folder, sizeof folder));
    EXPECT_EQ(folder, expected);

    // Too small for the path, which must be refused rather than cut, as a cut path would name
    // another folder. This needs a folder path of more than three characters.
    char tiny[4];
    EXPECT_FALSE(GetModuleFolder(tiny, sizeof tiny));
}

}  // namespace
}  // namespace tov
