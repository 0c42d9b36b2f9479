// tovdird and the built-in login: refused beyond loopback unless allowed,
// warned about wherever it is served. An address beyond loopback is given
// to the server inside a network namespace of its own, so nothing it binds
// is reachable from outside the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/server/support/server_test_support.h"
#include "tests/server/support/tovdird_process.h"
#include "tests/support/process_runner.h"

namespace tov::server {
namespace {

using test::WriteWholeFile;

constexpr const char* kRefusal = "refusing to serve the built-in login on ";
constexpr const char* kWarning = "warning: serving the built-in login";

// Files of the test running: tests of this file may run at once.
std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "/tovdird-default-login-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name;
}

// tovdird with `args` in a fresh network namespace whose loopback device
// also holds 192.0.2.1: what it logged until its "serving" line (then it is
// stopped), or its errors when it ended first.
test::ProcessResult ServeBeyondLoopback(const std::vector<std::string>& args) {
    const std::string log = TempPath("namespace.log");
    (void)std::remove(log.c_str());
    const std::string script =
        "ip link set lo up && ip addr add 192.0.2.1/32 dev lo || exit 90\n"
        "\"$@\" --log-file '" +
        log +
        "' & pid=$!\n"
        "for _ in $(seq 1 100); do\n"
        "  grep -q ' event=serving ' '" +
        log +
        "' 2>/dev/null && break\n"
        "  kill -0 $pid 2>/dev/null || break\n"
        "  sleep 0.1\n"
        "done\n"
        "kill $pid 2>/dev/null; wait $pid; status=$?\n"
        "cat '" +
        log + "' 2>/dev/null; exit $status\n";
    std::vector<std::string> command = {"/usr/bin/unshare", "-n", "/bin/sh", "-c", script, "sh",
                                        TOVDIRD_PROGRAM};
    command.insert(command.end(), args.begin(), args.end());
    return test::RunProcess(command);
}

bool CanMakeNetworkNamespace() {
    return geteuid() == 0 && access("/usr/bin/unshare", X_OK) == 0 &&
           test::RunProcess({"/usr/bin/unshare", "-n", "/bin/true"}).status == 0;
}

// The check comes before any socket is bound: these need no namespace.
TEST(DefaultLogin, IsRefusedBeyondLoopbackWithoutAPassword) {
    const std::string zq = TempPath("zq");
    WriteWholeFile(zq, "zq\n");
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", "0.0.0.0:0"},
        {"--listen", "192.0.2.1:0", "--demo"},
        // A password file that holds the built-in password is no password.
        {"--listen", "0.0.0.0:0", "--password-file", zq},
    };
    for (std::vector<std::string> args : cases) {
        args.insert(args.begin(), TOVDIRD_PROGRAM);
        const test::ProcessResult result = test::RunProcess(args, 10);
        EXPECT_EQ(result.status, 64) << args[2] << result.err;
        EXPECT_NE(result.err.find(kRefusal), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("--password-file FILE"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("--allow-default-login"), std::string::npos) << result.err;
    }
}

TEST(DefaultLogin, OnLoopbackIsServedWithAWarningExceptInTheDemo) {
    test::TovdirdProcess plain("tovdird-default-login-loopback");
    ASSERT_TRUE(plain.Start({"--listen", "127.0.6.60:0"})) << plain.Errors();
    EXPECT_NE(plain.Log().find(kWarning), std::string::npos) << plain.Log();

    test::TovdirdProcess demo("tovdird-default-login-demo");
    ASSERT_TRUE(demo.Start({"--demo", "--listen", "127.0.6.60:0"})) << demo.Errors();
    EXPECT_EQ(demo.Log().find(kWarning), std::string::npos) << demo.Log();

    const std::string password = TempPath("password");
    WriteWholeFile(password, "operators-own\n");
    test::TovdirdProcess own("tovdird-default-login-own");
    ASSERT_TRUE(own.Start({"--listen", "127.0.6.60:0", "--password-file", password}))
        << own.Errors();
    EXPECT_EQ(own.Log().find(kWarning), std::string::npos) << own.Log();
}

TEST(DefaultLogin, BeyondLoopbackIsServedOnlyWhenAllowedAndThenWarned) {
    if (!CanMakeNetworkNamespace()) GTEST_SKIP() << "needs root and unshare -n";
    const test::ProcessResult refused = ServeBeyondLoopback({"--listen", "192.0.2.1:0"});
    EXPECT_EQ(refused.status, 64) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(std::string(kRefusal) + "192.0.2.1"), std::string::npos)
        << refused.err;

    const std::string allowing = TempPath("allowing.toml");
    WriteWholeFile(allowing, "allow-default-login = true\n");
    const std::string password = TempPath("password");
    WriteWholeFile(password, "operators-own\n");
    const struct {
        std::vector<std::string> args;
        bool warned;
    } cases[] = {
        {{"--listen", "192.0.2.1:0", "--allow-default-login"}, true},
        {{"--listen", "192.0.2.1:0", "--config", allowing}, true},
        {{"--listen", "192.0.2.1:0", "--password-file", password}, false},
    };
    for (const auto& c : cases) {
        const test::ProcessResult served = ServeBeyondLoopback(c.args);
        EXPECT_NE(served.out.find(" event=serving records=0 listen=192.0.2.1:"), std::string::npos)
            << c.args[2] << served.out << served.err;
        EXPECT_EQ(served.out.find(std::string(kWarning) + " on 192.0.2.1") != std::string::npos,
                  c.warned)
            << c.args[2] << served.out;
    }
}

}  // namespace
}  // namespace tov::server
