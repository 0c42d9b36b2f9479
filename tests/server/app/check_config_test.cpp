// tovdird --check-config: every problem a start would meet, listed at once,
// without serving and without changing the database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/server/support/server_test_support.h"
#include "tests/server/support/tovdird_process.h"
#include "tests/support/process_runner.h"
#include "tests/support/refusing_port.h"

namespace tov::server {
namespace {

using test::WriteWholeFile;

// Files of the test running: tests of this file may run at once.
std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "/tovdird-check-config-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name;
}

test::ProcessResult Check(const std::string& config) {
    return test::RunProcess({TOVDIRD_PROGRAM, "--check-config", "--config", config});
}

class CheckConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        password = TempPath("password");
        WriteWholeFile(password, "operators-own\n");
        db = TempPath("directory.sqlite");
        config = TempPath("options.toml");
        for (const char* suffix : {"", "-wal", "-shm"}) (void)std::remove((db + suffix).c_str());
    }
    std::string password;
    std::string db;
    std::string config;
};

TEST_F(CheckConfigTest, PassesSoundOptionsAndLeavesTheDatabaseAlone) {
    WriteWholeFile(config, "listen = \"127.0.6.61:2171\"\npassword-file = \"" + password +
                               "\"\ndb = \"" + db + "\"\npasv-ports = \"50100-50110\"\n");
    // A database still to be made: the check does not make it.
    test::ProcessResult result = Check(config);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("no problem found"), std::string::npos) << result.out;
    struct stat info {};
    EXPECT_NE(stat(db.c_str(), &info), 0) << "the check created " << db;

    // One that exists is opened read-only: not a byte of it changes.
    ASSERT_EQ(test::RunProcess({TOVDIRD_PROGRAM, "--db", db, "--demo", "--import-only"}).status, 0);
    const std::string before = test::ReadWholeFile(db);
    result = Check(config);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(test::ReadWholeFile(db), before);
}

TEST_F(CheckConfigTest, ListsEveryProblemAndTellsFaultyOptionsFromTheRest) {
    test::RefusingPort taken("127.0.6.61");
    ASSERT_TRUE(taken.ok);
    const std::string takenPort = std::to_string(ntohs(taken.address.sin_port));
    const std::string systemOnly = "listen = \"127.0.6.61:" + takenPort + "\"\npassword-file = \"" +
                                   password + "\"\ndb = \"/nonexistent-folder/directory.sqlite\"\n";
    const struct {
        std::string text;
        int status;
        std::vector<std::string> problems;
    } cases[] = {
        // What the options name cannot be used: status 1.
        {systemOnly,
         1,
         {"cannot bind the listen address 127.0.6.61:" + takenPort,
          "cannot open /nonexistent-folder/directory.sqlite: the folder /nonexistent-folder "
          "does not exist",
          "2 problems found"}},
        // Faults of the options come first, with their line: status 64.
        {"listen = \"192.0.2.1:21\"\nno-such-key = 1\nthreads = \"four\"\ndb = \"/nonexistent-"
         "folder/d.sqlite\"\n",
         64,
         {".toml:2: unknown key \"no-such-key\"", ".toml:3: threads wants an integer",
          "refusing to serve the built-in login on 192.0.2.1",
          "the folder /nonexistent-folder does not exist"}},
        {"listen = \"127.0.6.61:2172\"\npassword-file = \"/nonexistent-password\"\n",
         64,
         {"cannot read /nonexistent-password", "1 problem found"}},
    };
    for (const auto& c : cases) {
        WriteWholeFile(config, c.text);
        const test::ProcessResult result = Check(config);
        EXPECT_EQ(result.status, c.status) << c.text << result.err;
        for (const std::string& problem : c.problems) {
            EXPECT_NE(result.err.find(problem), std::string::npos) << problem << " not in:\n"
                                                                   << result.err;
        }
    }
}

}  // namespace
}  // namespace tov::server
