// tovftp's commands, exit statuses and outputs against a directory server
// in the test process.
#include "tools/tovftp_app.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lookup/login_settings.h"
#include "server/records/demo_directory.h"
#include "tests/lookup/settings_fixture.h"
#include "tests/server/support/test_directory_server.h"
#include "tests/support/process_runner.h"

namespace tov::tools {
namespace {

// On Linux every address that begins with 127 is the local machine, so both hosts can be tried
// with the same port number and only the address decides whether a connection is accepted.
constexpr const char* kServer = "127.0.7.1";
constexpr const char* kNobody = "127.0.7.2";  // nothing listens there

struct ToolResult {
    int status;
    std::string out;
    std::string err;
};

// Calls the program's entry function inside the test process, so variables set with setenv apply
// to it and its two streams are caught as strings. The program name goes in front before the
// pointers are taken, because an insert afterwards could leave them dangling.
ToolResult RunTool(std::vector<std::string> args) {
    args.insert(args.begin(), "tovftp");
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::ostringstream out;
    std::ostringstream err;
    const int status = RunTovftp(static_cast<int>(argv.size()), argv.data(), {out, err, false});
    return {status, out.str(), err.str()};
}

// Failures are reported with EXPECT, since the fatal ASSERT forms work only in functions that
// return void; the path is returned even then. A file of the same name is overwritten, so files
// used side by side need different names.
std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = ::testing::TempDir() + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "w");
    EXPECT_NE(file, nullptr) << path;
    if (file != nullptr) {
        EXPECT_NE(std::fputs(text.c_str(), file), EOF) << path;
        EXPECT_EQ(std::fclose(file), 0) << path;
    }
    return path;
}

// One server with the demo records serves the whole suite, started before its first test and
// deleted after its last. The port is kept as text, ready to go on a command line.
class TovftpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new test::TestDirectoryServer;
        // Port 0 leaves the choice to the system, so the number can be read only after Start has
        // succeeded. On failure ASSERT leaves the function here and port stays empty.
        ASSERT_TRUE(server->Start(kServer, 0, server::DemoRecords())) << server->Error();
        port = std::to_string(server->Port());
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static test::TestDirectoryServer* server;
    static std::string port;
};

test::TestDirectoryServer* TovftpTest::server = nullptr;
std::string TovftpTest::port;

// Both parts are looked for anywhere in their stream, and an empty part is found in any text.
// Whether a stream is really empty is checked apart from that, depending on the status.
struct ExitCase {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* outPart;  // expected in standard output (or "")
    const char* errPart;  // expected in standard error (or ""); stderr is empty on success
};

// In this table 0 stands for a result, help or an empty group, 1 for a session that did not come
// about, 2 for an address not found and 64 for arguments that cannot be used. So a group without
// records is a success, while a lookup without a match is not.
TEST_F(TovftpTest, ExitStatusesAndMessages) {
    const std::string wrongPassword = WriteFile("tovftp-wrong-password", "nope\n");
    // The CR and LF have to come off before the password is sent; the case that uses this file
    // expects the login to succeed.
    const std::string goodPassword = WriteFile("tovftp-good-password", "zq\r\n");
    const std::string emptyPassword = WriteFile("tovftp-empty-password", "");
    const std::string longPassword =
        WriteFile("tovftp-long-password", std::string(5000, 'p') + "\n");
    // The length cases lie one past the limit: the fields are 24, 32 and 68 bytes wide and one
    // byte goes to the closing NUL, which leaves 23, 31 and 67 characters. Port 70000 is above
    // 65535, the highest TCP port. In the group listing "primary" is followed by 9 - 7 + 2 = 4
    // blanks and "office" by 68 - 6 + 2 = 64.
    const ExitCase cases[] = {
        {"found",
         {"address", kServer, "--port", port, "--id", "gw-01", "--key", "alpha"},
         0,
         "192.0.2.10\n",
         ""},
        {"secondary kind only",
         {"address", kServer, "--id", "vault-2", "--key", "beta", "--port", port},
         0,
         "198.51.100.20\n",
         ""},
        {"global options after the subcommand",
         {"address", kServer, "--id", "gw-01", "--key", "alpha", "--port", port, "--user", "aa",
          "--password-file", goodPassword},
         0,
         "192.0.2.10\n",
         ""},
        {"not found",
         {"address", kServer, "--port", port, "--id", "gw-01", "--key", "omega"},
         2,
         "",
         "nothing found for id \"gw-01\" and key \"omega\""},
        {"no server",
         {"address", kNobody, "--port", port, "--id", "x"},
         1,
         "",
         "no session: connection refused by 127.0.7.2:"},
        {"wrong user",
         {"--user", "zz", "address", kServer, "--port", port, "--id", "x"},
         1,
         "",
         "login refused (PASS): 530 "},
        {"wrong password",
         {"address", kServer, "--port", port, "--id", "x", "--password-file", wrongPassword},
         1,
         "",
         "login refused (PASS): 530 "},
        {"group listing",
         {"groups", kServer, "--port", port, "--name", "office"},
         0,
         "primary    office"
         "                                                                "
         "GW-01",
         ""},
        {"empty group",
         {"groups", kServer, "--port", port, "--name", "nobody"},
         0,
         "(no records)",
         ""},
        {"listing without a session",
         {"groups", kNobody, "--port", port},
         1,
         "",
         "no session: connection refused by 127.0.7.2:"},
        {"help", {"--help"}, 0, "address", ""},
        {"help of a subcommand", {"groups", "--help"}, 0, "--json", ""},
        {"version", {"--version"}, 0, "tovftp 1.0.0.1", ""},
        {"no subcommand", {}, 64, "", "tovftp: "},
        {"unknown subcommand", {"lookup", kServer}, 64, "", "unknown subcommand \"lookup\""},
        {"unknown option", {"address", kServer, "--id", "x", "--bogus"}, 64, "", "--bogus"},
        {"address without --id or --key",
         {"address", kServer, "--port", port},
         64,
         "",
         "address needs --id or --key"},
        {"no server given", {"address"}, 64, "", "SERVER"},
        {"host name", {"address", "localhost", "--port", port, "--id", "x"}, 64, "", "dotted IPv4"},
        {"id too long",
         {"address", kServer, "--id", std::string(24, 'i')},
         64,
         "",
         "--id takes at most 23"},
        {"key too long",
         {"address", kServer, "--key", std::string(32, 'k')},
         64,
         "",
         "--key takes at most 31"},
        {"name too long",
         {"groups", kServer, "--name", std::string(68, 'n')},
         64,
         "",
         "--name takes at most 67"},
        {"two formats", {"groups", kServer, "--json", "--csv"}, 64, "", "excludes"},
        {"port out of range", {"address", kServer, "--port", "70000"}, 64, "", "--port"},
        {"port not a number", {"address", kServer, "--port", "ftp"}, 64, "", "--port"},
        {"password file missing",
         {"address", kServer, "--id", "x", "--password-file", "/nonexistent/pw"},
         64,
         "",
         "/nonexistent/pw"},
        {"password file empty",
         {"address", kServer, "--id", "x", "--password-file", emptyPassword},
         64,
         "",
         "no password"},
        {"password line too long",
         {"address", kServer, "--id", "x", "--password-file", longPassword},
         64,
         "",
         "too long for a password"},
    };
    for (const ExitCase& c : cases) {
        const ToolResult result = RunTool(c.args);
        EXPECT_EQ(result.status, c.status) << c.what << "\n" << result.err;
        EXPECT_NE(result.out.find(c.outPart), std::string::npos) << c.what << ":\n" << result.out;
        EXPECT_NE(result.err.find(c.errPart), std::string::npos) << c.what << ":\n" << result.err;
        if (c.status == 0) {
            EXPECT_EQ(result.err, "") << c.what;
        } else {
            // This holds for the failures in this table, which come before a first record. A
            // listing that breaks off later has output as well as a failing status, so it needs a
            // test of its own, as in HonoursMaxGroupEntries.
            EXPECT_EQ(result.out, "") << c.what;
            // One line that says what went wrong.
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.what << ":\n"
                                                                                 << result.err;
        }
    }
}

// The lab group holds 45 primary and 3 secondary records, and the primary ones are listed first.
// The numbers below follow from that: 48 records, 49 lines of CSV with the titles, and LAB-SPARE-1
// at index 45.
TEST_F(TovftpTest, ListsAGroupAsTableCsvAndJson) {
    const ToolResult table = RunTool({"groups", kServer, "--port", port, "--name", "lab"});
    ASSERT_EQ(table.status, 0) << table.err;
    // Every column as wide as its field, the kind first.
    EXPECT_EQ(table.out.substr(0, table.out.find("Id24")),
              "Kind" + std::string(7, ' ') + "Name" + std::string(66, ' '));
    EXPECT_EQ(table.out.find("\nsecondary  lab "), table.out.find("\nsecondary"));
    EXPECT_NE(table.out.find("\n48 records\n"), std::string::npos);

    const ToolResult csv = RunTool({"groups", kServer, "--port", port, "--name", "lab", "--csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out.substr(0, csv.out.find('\n') + 1),
              "kind,name,id24,key32,address,text16a,text256\r\n");
    // Line feeds can stand for records here because the CSV writer turns a line feed inside a
    // value into an escape.
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 49);
    EXPECT_NE(csv.out.find("secondary,lab,LAB-SPARE-3,spare-3,10.21.0.3,spare,Spare bench 3\r\n"),
              std::string::npos);

    const ToolResult json = RunTool({"groups", kServer, "--port", port, "--name", "lab", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // Keys in the order of the columns.
    EXPECT_EQ(json.out.substr(0, json.out.find("\"address\"")),
              "[\n  {\"kind\": \"primary\", \"name\": \"lab\", \"id24\": \"LAB-01\", "
              "\"key32\": \"bench-01\", ");
    const auto parsed = nlohmann::json::parse(json.out);
    // Indexing a const JSON array past its end is undefined, so a wrong size has to stop the test
    // before the elements are read.
    ASSERT_EQ(parsed.size(), 48u);
    EXPECT_EQ(parsed[0]["id24"], "LAB-01");
    EXPECT_EQ(parsed[44]["address"], "10.20.0.45");
    EXPECT_EQ(parsed[45]["id24"], "LAB-SPARE-1");
}

// The library's MaxGroupEntries bounds tovftp's listings too; a value that is
// not a positive number stops it before it connects, whatever the command
// line says about the login.
TEST_F(TovftpTest, HonoursMaxGroupEntries) {
    const std::string password = WriteFile("tovftp-bound-password", "zq\n");
    // The limit covers primary and secondary records together and may be reached but not passed.
    // With 48 everything fits. With 47 the 45 primary records are written, then the 3 secondary
    // ones would make 48 and the listing fails. With 10 the primary records alone are too many, so
    // it fails after none. "ten" is not a number and gives status 1 instead of 2.
    const struct {
        const char* bound;
        int status;
        const char* errPart;
    } cases[] = {
        {"48", 0, ""},
        {"47", 2,
         "the listing failed after 45 records: the server reported more records than "
         "MaxGroupEntries (47, from the environment variable TOV_MAX_GROUP_ENTRIES)"},
        {"10", 2,
         "the listing failed after 0 records: the server reported more records than "
         "MaxGroupEntries (10"},
        {"ten", 1,
         "MaxGroupEntries (the environment variable TOV_MAX_GROUP_ENTRIES) is not a positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        setenv(kMaxGroupEntriesEnvironmentVariable, c.bound, 1);
        const ToolResult result = RunTool({"groups", kServer, "--port", port, "--name", "lab",
                                           "--user", "aa", "--password-file", password});
        // Removed before the checks, since the variable belongs to the whole test process and
        // would limit the listings of later tests too.
        unsetenv(kMaxGroupEntriesEnvironmentVariable);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.errPart), std::string::npos) << result.err;
        if (c.status == 0) EXPECT_NE(result.out.find("\n48 records\n"), std::string::npos);
        // The records that came before the failure have been written.
        if (c.status == 2 && std::string(c.bound) == "47") {
            // LAB-45, the last primary record, is there, but a listing that broke off ends without
            // the count that closes a complete one.
            EXPECT_NE(result.out.find("LAB-45"), std::string::npos);
            EXPECT_EQ(result.out.find("records\n"), std::string::npos);
        }
        if (c.status == 1) EXPECT_EQ(result.out, "");
    }
}

TEST_F(TovftpTest, VerboseShowsTheDialogueBothWaysButNoPassword) {
    const std::string password = WriteFile("tovftp-verbose-password", "zq\n");
    // Pipelined, USER, PASS and PASV leave in one send: each line is still
    // shown on its own, and the password's line masked.
    for (const char* pipelining : {"0", "1"}) {
        setenv(kPipeliningEnvironmentVariable, pipelining, 1);
        // The library's debug output goes to the process's standard error; run
        // the program so that it can be read.
        const tov::test::ProcessResult result =
            tov::test::RunProcess({TOVFTP_PROGRAM, "--verbose", "address", kServer, "--port", port,
                                   "--id", "gw-01", "--key", "alpha", "--password-file", password});
        unsetenv(kPipeliningEnvironmentVariable);
        EXPECT_EQ(result.status, 0) << result.err;
        // The dialogue goes to standard error alone, so whoever reads the address from standard
        // output gets the same single line as without --verbose.
        EXPECT_EQ(result.out, "192.0.2.10\n");
        for (const char* part :
             {"<- 220 tovdird", "-> USER aa\n", "-> PASS ****\n", "<- 230 Logged in", "-> PASV\n",
              "<- 227 Entering Passive Mode", "-> RETR ", "<- 150 ", " ms  logged in\n",
              "user \"aa\" from the default, password from --password-file "}) {
            EXPECT_NE(result.err.find(part), std::string::npos)
                << pipelining << ": " << part << "\n"
                << result.err;
        }
        // The whole text is searched, and it includes the path of the password file, so neither
        // the name of that file nor its folder may contain these two letters.
        EXPECT_EQ(result.err.find("zq"), std::string::npos) << result.err;
    }
}

// Runs the built program instead of calling its function, which shows that the status and the
// message also reach whoever starts the process. It needs no server: status 64 and not 1 means
// that the option was refused before a connection failed.
TEST(TovftpProgram, UsageErrorsExitWith64AndOneLine) {
    const tov::test::ProcessResult result =
        tov::test::RunProcess({TOVFTP_PROGRAM, "address", "127.0.7.3", "--bogus"});
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

TEST(TovftpHelp, EverySubcommandShowsTheCommonOptionsExitStatusesAndVariables) {
    // The first list names its type so that the loop can deduce what it runs over; a bare braced
    // list has no type of its own.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"address", "--help"},
                                                 {"groups", "--help"},
                                                 {"settings", "--help"}}) {
        const ToolResult result = RunTool(args);
        EXPECT_EQ(result.status, 0);
        for (const char* part : {"--port", "--verbose", "--user", "--password-file", "Exit status",
                                 "64 usage error", "TOV_LOGIN_USER", "TOV_LOGIN_PASSWORD",
                                 "TOV_MAX_GROUP_ENTRIES", "/etc/DllTovFtpCtrl.ini"}) {
            EXPECT_NE(result.out.find(part), std::string::npos) << args[0] << ": " << part;
        }
    }
}

// The folder and the settings files come from SettingsFixture. No server is started, as the
// settings subcommand reports its values without being given one.
class TovftpSettingsTest : public tov::test::SettingsFixture {};

// The sources are added from the weakest to the strongest: file, environment, command line. The
// earlier ones stay in place, so each later check also shows that the new source wins over those
// before it.
TEST_F(TovftpSettingsTest, SaysWhereEachValueCameFromButNeverThePassword) {
    WriteSettingsFile("[Settings]\nLoginUser=field-user\nLoginPassword=file-secret\n");
    const std::string file = Folder() + "/" + kSettingsFileName;
    setenv(kMaxGroupEntriesEnvironmentVariable, "7", 1);
    ToolResult result = RunTool({"settings"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("LoginUser        field-user  (from " + file + ")\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("LoginPassword    (not shown)  (from " + file + ")\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("MaxGroupEntries  7  (from the environment variable "
                              "TOV_MAX_GROUP_ENTRIES)\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("settings file    " + file + "  (read)\n"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("file-secret"), std::string::npos);

    // The environment over the file, the command line over all.
    setenv(kUserEnvironmentVariable, "env-user", 1);
    result = RunTool({"settings"});
    EXPECT_NE(result.out.find("LoginUser        env-user  (from the environment variable "
                              "TOV_LOGIN_USER)"),
              std::string::npos)
        << result.out;
    result = RunTool({"settings", "--user", "cli-user"});
    EXPECT_NE(result.out.find("LoginUser        cli-user  (from --user)"), std::string::npos)
        << result.out;
}

TEST_F(TovftpSettingsTest, ASystemFileServesWhenTheModuleHasNone) {
    std::filesystem::create_directories(Folder() + "/system");
    // An ofstream creates a file but no folders, hence the step before. The temporary is destroyed
    // at the end of this statement, which closes the file, so its text is written out before the
    // command reads it.
    std::ofstream(SystemFile()) << "[Settings]\nLoginUser=system-user\n";
    const ToolResult result = RunTool({"settings"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("system-user  (from " + SystemFile() + ")"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(Folder() + "/" + kSettingsFileName + "  (not there)"),
              std::string::npos)
        << result.out;
}

TEST_F(TovftpSettingsTest, AFileThatCannotBeReadIsNamedAndRefusesTheCall) {
    // A folder under this name exists but cannot be read as a file, even by root, whom permission
    // bits would not stop.
    std::filesystem::create_directories(Folder() + "/" + kSettingsFileName);  // a folder
    const ToolResult result = RunTool({"settings"});
    // A file that is there but unreadable ends the command with an error; it does not move on to
    // the system file as it does when the first file is missing.
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("the settings file " + Folder() + "/" + kSettingsFileName +
                              " is there but cannot be read"),
              std::string::npos)
        << result.err;
}

// What happens to the output, run as a shell would run the program.
TEST_F(TovftpTest, OutputThatCannotBeWrittenFailsAndAPipeToHeadEndsQuietly) {
    const std::string groups =
        std::string(TOVFTP_PROGRAM) + " groups " + kServer + " --port " + port + " --name lab";
    // On Linux every write to /dev/full fails for lack of space, and >&- starts the program with
    // its standard output closed. head leaves after one line, so later writes can meet a pipe
    // without a reader. The status of a pipeline is that of its last command, here head, so in
    // that case the empty standard error is what shows that the program ended quietly.
    const struct {
        const char* what;
        std::string command;
        int status;
        const char* errPart;
    } cases[] = {
        {"full disk", groups + " >/dev/full", 74, "cannot write the output: No space left"},
        {"closed standard output", groups + " >&-", 74, "standard output is closed"},
        {"closed standard output, address",
         std::string(TOVFTP_PROGRAM) + " address " + kServer + " --port " + port +
             " --id gw-01 --key alpha >&-",
         74, "standard output is closed"},
        {"pipe to head", groups + " | head -n 1 >/dev/null", 0, ""},
    };
    for (const auto& c : cases) {
        const tov::test::ProcessResult result = tov::test::RunProcess({"/bin/sh", "-c", c.command});
        EXPECT_EQ(result.status, c.status) << c.what << "\n" << result.err;
        if (c.status == 0) {
            EXPECT_EQ(result.err, "") << c.what;
        } else {
            EXPECT_NE(result.err.find(c.errPart), std::string::npos) << c.what << "\n"
                                                                     << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
    }
}

}  // namespace
}  // namespace tov::tools
