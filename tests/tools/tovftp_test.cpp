// tovftp's commands, exit statuses and outputs against a directory server
// in the test process.
#include "tools/tovftp_app.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lookup/login_settings.h"
#include "server/demo_directory.h"
#include "tests/server/test_directory_server.h"
#include "tests/tools/process_runner.h"

namespace tov::tools {
namespace {

constexpr const char* kServer = "127.0.7.1";
constexpr const char* kNobody = "127.0.7.2";  // nothing listens there

struct ToolResult {
    int status;
    std::string out;
    std::string err;
};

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

class TovftpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new server::testing::TestDirectoryServer;
        ASSERT_TRUE(server->Start(kServer, 0, server::DemoRecords())) << server->Error();
        port = std::to_string(server->Port());
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static server::testing::TestDirectoryServer* server;
    static std::string port;
};

server::testing::TestDirectoryServer* TovftpTest::server = nullptr;
std::string TovftpTest::port;

struct ExitCase {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* outPart;  // expected in standard output (or "")
    const char* errPart;  // expected in standard error (or ""); stderr is empty on success
};

TEST_F(TovftpTest, ExitStatusesAndMessages) {
    const std::string wrongPassword = WriteFile("tovftp-wrong-password", "nope\n");
    const std::string goodPassword = WriteFile("tovftp-good-password", "zq\r\n");
    const std::string emptyPassword = WriteFile("tovftp-empty-password", "");
    const std::string longPassword =
        WriteFile("tovftp-long-password", std::string(5000, 'p') + "\n");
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
         "no address found for id \"gw-01\" and key \"omega\""},
        {"no server",
         {"address", kNobody, "--port", port, "--id", "x"},
         1,
         "",
         "no session with 127.0.7.2:"},
        {"wrong user", {"--user", "zz", "address", kServer, "--port", port}, 1, "", "login failed"},
        {"wrong password",
         {"address", kServer, "--port", port, "--password-file", wrongPassword},
         1,
         "",
         "no session"},
        {"group listing",
         {"groups", kServer, "--port", port, "--name", "office"},
         0,
         "office  GW-01      alpha  192.0.2.10",
         ""},
        {"empty group",
         {"groups", kServer, "--port", port, "--name", "nobody"},
         0,
         "(no records)",
         ""},
        {"listing without a session", {"groups", kNobody, "--port", port}, 1, "", "no session"},
        {"help", {"--help"}, 0, "address", ""},
        {"help of a subcommand", {"groups", "--help"}, 0, "--json", ""},
        {"version", {"--version"}, 0, "tovftp 1.0.0.1", ""},
        {"no subcommand", {}, 64, "", "tovftp: "},
        {"unknown subcommand", {"lookup", kServer}, 64, "", "tovftp: "},
        {"no server given", {"address"}, 64, "", "SERVER"},
        {"host name", {"address", "localhost", "--port", port}, 64, "", "dotted IPv4"},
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
         {"address", kServer, "--password-file", "/nonexistent/pw"},
         64,
         "",
         "/nonexistent/pw"},
        {"password file empty",
         {"address", kServer, "--password-file", emptyPassword},
         64,
         "",
         "no password"},
        {"password line too long",
         {"address", kServer, "--password-file", longPassword},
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
            EXPECT_EQ(result.out, "") << c.what;
            // One line that says what went wrong.
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.what << ":\n"
                                                                                 << result.err;
        }
    }
}

TEST_F(TovftpTest, ListsAGroupAsTableCsvAndJson) {
    const ToolResult table = RunTool({"groups", kServer, "--port", port, "--name", "lab"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out.substr(0, table.out.find('\n')),
              "Name  Id24         Key32     Address     Text16A  Text256");
    EXPECT_NE(table.out.find("\n48 records\n"), std::string::npos);

    const ToolResult csv = RunTool({"groups", kServer, "--port", port, "--name", "lab", "--csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out.substr(0, csv.out.find('\n') + 1),
              "name,id24,key32,address,text16a,text256\r\n");
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 49);
    EXPECT_NE(csv.out.find("lab,LAB-SPARE-3,spare-3,10.21.0.3,spare,Spare bench 3\r\n"),
              std::string::npos);

    const ToolResult json = RunTool({"groups", kServer, "--port", port, "--name", "lab", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto parsed = nlohmann::json::parse(json.out);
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
    const struct {
        const char* bound;
        int status;
        const char* errPart;
    } cases[] = {
        {"48", 0, ""},
        {"47", 2, "the listing failed after 45 records (a query exchange with 127.0.7.1:"},
        {"10", 2, "more than MaxGroupEntries (10)"},
        {"ten", 1, "MaxGroupEntries (settings file or TOV_MAX_GROUP_ENTRIES) is not a positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        setenv(kMaxGroupEntriesEnvironmentVariable, c.bound, 1);
        const ToolResult result = RunTool({"groups", kServer, "--port", port, "--name", "lab",
                                           "--user", "aa", "--password-file", password});
        unsetenv(kMaxGroupEntriesEnvironmentVariable);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.errPart), std::string::npos) << result.err;
        if (c.status == 0) {
            EXPECT_NE(result.out.find("\n48 records\n"), std::string::npos);
        } else {
            EXPECT_EQ(result.out, "");
        }
    }
}

TEST_F(TovftpTest, VerboseShowsReplyLinesButNoPassword) {
    const std::string password = WriteFile("tovftp-verbose-password", "zq\n");
    // The library's debug output goes to the process's standard error; run
    // the program so that it can be read.
    const tov::testing::ProcessResult result =
        tov::testing::RunProcess({TOVFTP_PROGRAM, "--verbose", "address", kServer, "--port", port,
                                  "--id", "gw-01", "--key", "alpha", "--password-file", password});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "192.0.2.10\n");
    EXPECT_NE(result.err.find("220 tovdird"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("230 Logged in"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("227 Entering Passive Mode"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("zq"), std::string::npos) << result.err;
}

TEST(TovftpProgram, UsageErrorsExitWith64AndOneLine) {
    const tov::testing::ProcessResult result =
        tov::testing::RunProcess({TOVFTP_PROGRAM, "address", "127.0.7.3", "--bogus"});
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

}  // namespace
}  // namespace tov::tools
