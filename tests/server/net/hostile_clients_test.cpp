// The server against clients that attack it: connections held without a
// login, guessed data ports, log floods, arguments slipped into the log.
// Each runs in a network namespace of its own where that is permitted, so
// the many connections reach nothing else on the machine.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "server/records/demo_directory.h"
#include "tests/server/support/forked_server.h"
#include "tests/server/support/test_directory_server.h"
#include "tests/support/raw_ftp_client.h"
#include "tests/support/squatters.h"

namespace tov::server {
namespace {

using test::TestDirectoryServer;
using tov::test::ConnectFrom;
using tov::test::PassivePort;
using tov::test::RawFtpClient;
using tov::test::Squatters;

class HostileClientsTest : public ::testing::Test {
protected:
    void SetUp() override { (void)test::EnterOwnNetworkNamespace(); }
};

// Logs in with every read bounded by a second; the last reply.
std::string LogInWithinASecond(const std::string& server, uint16_t port, const std::string& from) {
    RawFtpClient client;
    if (!client.Connect(server, port, 1, from)) return "no connection";
    const std::string greeting = client.ReadLine();
    if (greeting.substr(0, 4) != "220 ") return "greeting: " + greeting;
    (void)client.Command("USER aa");
    return client.Command("PASS zq");
}

// 4, then 16 addresses (a /24 network each) keep 16 connections each open
// without logging in, reopening each one the server drops. With the
// defaults (64 places), a legitimate client still gets in every time.
TEST_F(HostileClientsTest, ConnectionsHeldWithoutALoginKeepNobodyOut) {
    for (const int attackers : {4, 16}) {
        TestDirectoryServer server;
        ServerConfig config;
        config.threads = 2;
        ASSERT_TRUE(server.Start("127.0.25.1", 0, DemoRecords(), config)) << server.Error();
        std::vector<std::string> addresses;
        for (int a = 0; a < attackers; ++a)
            addresses.push_back("127.26." + std::to_string(a) + ".1");
        Squatters squatters(addresses, 16, "127.0.25.1", server.Port());
        // Until the server is full, bounded.
        for (int i = 0; i < 100 && squatters.Reopened() < 64; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(squatters.Reopened(), 64);
        constexpr int kTries = 20;
        int loggedIn = 0;
        std::string failure;
        for (int i = 0; i < kTries; ++i) {
            const std::string reply = LogInWithinASecond("127.0.25.1", server.Port(), "127.27.0.1");
            if (reply == "230 Logged in") {
                ++loggedIn;
            } else if (failure.empty()) {
                failure = reply;
            }
        }
        EXPECT_EQ(loggedIn, kTries)
            << "with " << attackers << " addresses holding connections, " << loggedIn << " of "
            << kTries << " logins got through within a second; first failure: " << failure
            << "; attacker connections opened: " << squatters.Reopened();
    }
}

// Wrong passwords sent for `span` over `connections` connections at once,
// a new connection for each, from the address `from` gives for each turn;
// the number judged.
int GuessFor(std::chrono::milliseconds span, int connections, const std::string& server,
             uint16_t port, const std::function<std::string(int)>& from) {
    std::atomic<int> turn{0};
    std::atomic<int> judged{0};
    const auto end = std::chrono::steady_clock::now() + span;
    std::vector<std::thread> guessers;
    for (int c = 0; c < connections; ++c) {
        guessers.emplace_back([&] {
            while (std::chrono::steady_clock::now() < end) {
                RawFtpClient client;
                if (!client.Connect(server, port, 2, from(turn++))) continue;
                if (client.ReadLine().substr(0, 4) != "220 ") continue;
                (void)client.Command("USER aa");
                const std::string reply = client.Command("PASS wrong");
                if (reply.substr(0, 4) == "530 " && std::chrono::steady_clock::now() < end) {
                    ++judged;
                }
            }
        });
    }
    for (std::thread& guesser : guessers) guesser.join();
    return judged;
}

// Guessing from 12,000 source addresses in turn (47 networks of /24) gets
// no more passwords judged than guessing from one address with all the
// connections it may hold, and a victim slowed to the cap stays slowed.
TEST_F(HostileClientsTest, RotatingSourceAddressesGuessNoFasterThanOne) {
    ServerConfig config;
    config.threads = 2;
    config.maxClients = 64;
    config.maxPerAddress = 16;
    config.freeLoginFailures = 3;
    config.loginDelayFirst = std::chrono::milliseconds(20);
    config.loginDelayCap = std::chrono::milliseconds(160);
    const auto span = std::chrono::milliseconds(3'000);

    TestDirectoryServer alone;
    ASSERT_TRUE(alone.Start("127.0.25.7", 0, DemoRecords(), config)) << alone.Error();
    const int one =
        GuessFor(span, 16, "127.0.25.7", alone.Port(), [](int) { return "127.30.0.1"; });

    TestDirectoryServer server;
    ASSERT_TRUE(server.Start("127.0.25.8", 0, DemoRecords(), config)) << server.Error();
    // The victim's address fails until its delay reaches the cap.
    for (int i = 0; i < 9; ++i) {
        RawFtpClient victim;
        ASSERT_TRUE(victim.Connect("127.0.25.8", server.Port(), 5, "127.29.0.1"));
        ASSERT_EQ(victim.ReadLine().substr(0, 4), "220 ");
        (void)victim.Command("USER aa");
        ASSERT_EQ(victim.Command("PASS wrong").substr(0, 4), "530 ");
    }
    const int many = GuessFor(span, 32, "127.0.25.8", server.Port(), [](int turn) {
        const int index = turn % 12'000;
        return "127.28." + std::to_string(index / 254) + "." + std::to_string(index % 254 + 1);
    });
    const double seconds = std::chrono::duration<double>(span).count();
    // What the throttle lets one address have in the window: maxPerAddress
    // guesses per cap, plus one round of the connections, since the window
    // may cut a round anywhere. A slow machine only lowers both figures, so
    // the bound is the throttle's, not the measured single address's.
    const int allowed =
        static_cast<int>((span / config.loginDelayCap + 1) * config.maxPerAddress) + 32;
    EXPECT_LE(many, allowed) << "12,000 rotating addresses: " << many / seconds
                             << " guesses/s; one address: " << one / seconds
                             << " guesses/s; the throttle allows " << allowed / seconds;
    std::printf(
        "guesses/s against the server (cap %lld ms): one address, 16 connections: %.1f; "
        "12,000 rotating addresses, 32 connections: %.1f\n",
        static_cast<long long>(config.loginDelayCap.count()), one / seconds, many / seconds);

    RawFtpClient again;
    ASSERT_TRUE(again.Connect("127.0.25.8", server.Port(), 5, "127.29.0.1"));
    ASSERT_EQ(again.ReadLine().substr(0, 4), "220 ");
    (void)again.Command("USER aa");
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(again.Command("PASS wrong").substr(0, 4), "530 ");
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(waited, config.loginDelayCap)
        << "the victim was answered after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
        << " ms: its failures were forgotten";
}

// Another program on the client's address cannot foretell the next passive
// port: consecutive PASV replies name unrelated ports.
TEST_F(HostileClientsTest, PassivePortsCannotBeForetold) {
    TestDirectoryServer server;
    ASSERT_TRUE(server.Start("127.0.25.2", 0, DemoRecords())) << server.Error();
    RawFtpClient client;
    ASSERT_EQ(client.LogIn("127.0.25.2", server.Port()), "230 Logged in");
    constexpr int kPasv = 200;
    std::vector<uint16_t> ports;
    for (int i = 0; i < kPasv; ++i) {
        const uint16_t port = PassivePort(client.Command("PASV"));
        ASSERT_NE(port, 0);
        ports.push_back(port);
    }
    int foretold = 0;
    for (size_t i = 1; i < ports.size(); ++i) {
        const int step = ports[i] - ports[i - 1];
        foretold += step >= 0 && step <= 2 ? 1 : 0;
    }
    EXPECT_LE(foretold, 3) << foretold << " of " << kPasv - 1
                           << " passive ports were the last one or up to two above it";
}

// A flood of data connections from a foreign address, which needs no login,
// writes a few log lines, then one that counts what it left out.
TEST_F(HostileClientsTest, RefusedDataConnectionsAreLoggedAtABoundedRate) {
    TestDirectoryServer server;
    ASSERT_TRUE(server.Start("127.0.25.3", 0, DemoRecords())) << server.Error();
    RawFtpClient client;
    ASSERT_EQ(client.LogIn("127.0.25.3", server.Port(), "127.0.25.4"), "230 Logged in");
    const uint16_t port = PassivePort(client.Command("PASV"));
    ASSERT_NE(port, 0);
    constexpr int kFlood = 300;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlood; ++i) {
        const int fd = ConnectFrom("127.0.25.5", "127.0.25.3", port, 1);
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(client.Command("NOOP"), "200 OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto took = std::chrono::steady_clock::now() - began;
    int refusedLines = 0;
    for (const std::string& line : server.Logs()) {
        refusedLines += line.find("data connection from 127.0.25.5") != std::string::npos ? 1 : 0;
    }
    // Five lines a second are written, in intervals that begin with the
    // first line: the flood may touch one more interval than it lasts.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count() + 2;
    EXPECT_GT(refusedLines, 0);
    EXPECT_LE(refusedLines, 5 * seconds) << kFlood << " refused data connections wrote "
                                         << refusedLines << " log lines in " << seconds << " s";
}

// What the log says of a flood of refused data connections from
// `address`: the lines written plus the lines they say were left out.
int RefusalsTold(const std::vector<std::string>& logs, const std::string& address) {
    int told = 0;
    for (const std::string& line : logs) {
        if (line.find("data connection from " + address) != std::string::npos) ++told;
        const bool ofItsOwn = line.rfind("refused data connections: ", 0) == 0;
        const size_t count = ofItsOwn ? line.find(": ") + 2 : line.find(" (") + 2;
        if (count >= 2 && line.find(" similar lines left out", count) != std::string::npos) {
            told += std::atoi(line.c_str() + count);
        }
    }
    return told;
}

// A flood that stops with no line after it is still counted: within
// seconds on a line of its own, or when the server stops, whichever is
// first. Every refused connection is in the log, written or counted.
TEST_F(HostileClientsTest, RefusedLinesLeftOutAreCountedWhenNoLineFollows) {
    for (const bool stopAtOnce : {false, true}) {
        TestDirectoryServer server;
        ASSERT_TRUE(server.Start("127.0.25.9", 0, DemoRecords())) << server.Error();
        RawFtpClient client;
        ASSERT_EQ(client.LogIn("127.0.25.9", server.Port(), "127.0.25.10"), "230 Logged in");
        const uint16_t port = PassivePort(client.Command("PASV"));
        ASSERT_NE(port, 0);
        // Connections made; one whose connect gave up late may still have
        // reached the server, so up to kTries may be told.
        constexpr int kTries = 100;
        int flood = 0;
        for (int i = 0; i < kTries; ++i) {
            const int fd = ConnectFrom("127.0.25.11", "127.0.25.9", port, 1);
            if (fd >= 0) close(fd);
            flood += fd >= 0 ? 1 : 0;
        }
        int told = 0;
        if (stopAtOnce) {
            // The server refuses each as fast as it accepts it: once the
            // lines it writes have stood still for a while, it is done.
            for (int i = 0, still = 0; i < 100 && still < 3; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const int now = RefusalsTold(server.Logs(), "127.0.25.11");
                still = now > 0 && now == told ? still + 1 : 0;
                told = now;
            }
            server.Stop();
            told = RefusalsTold(server.Logs(), "127.0.25.11");
        } else {
            for (int i = 0; i < 100 && told < flood; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                told = RefusalsTold(server.Logs(), "127.0.25.11");
            }
        }
        EXPECT_TRUE(told >= flood && told <= kTries)
            << (stopAtOnce ? "stopped at once: " : "after 5 s: ") << told << " told of " << flood
            << " refused connections";
    }
}

// The verbose log names the verb of each command and nothing after it,
// whatever separates them.
TEST_F(HostileClientsTest, TheVerboseLogNeverShowsAnArgument) {
    TestDirectoryServer server;
    ServerConfig config;
    config.verbose = true;
    ASSERT_TRUE(server.Start("127.0.25.6", 0, DemoRecords(), config)) << server.Error();
    RawFtpClient client;
    ASSERT_TRUE(client.Connect("127.0.25.6", server.Port()));
    ASSERT_EQ(client.ReadLine().substr(0, 4), "220 ");
    (void)client.Command("USER aa");
    for (const char* line : {"PASS\tsecret1", "PASS\vsecret2", "PASSsecret3", "PASS\xa0secret4"}) {
        (void)client.Command(line);
    }
    (void)client.Command("QUIT");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const std::string& line : server.Logs())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_TRUE(server.Logged("PASS -> 5")) << "the verb is still logged";
}

}  // namespace
}  // namespace tov::server
