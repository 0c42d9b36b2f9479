// The server's bounds against clients that hold connections, guess
// passwords or misuse the data connection, on loopback addresses of these
// tests' own; clients speak from further loopback addresses where the
// source matters.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "lookup/lookup_runner.h"
#include "server/records/demo_directory.h"
#include "tests/server/support/server_test_support.h"
#include "tests/server/support/test_directory_server.h"
#include "tests/support/raw_ftp_client.h"

namespace tov::server {
namespace {

using std::chrono::milliseconds;
using test::TestDirectoryServer;
using tov::test::ConnectFrom;
using tov::test::PassivePort;
using tov::test::RawFtpClient;
using Clock = std::chrono::steady_clock;

milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Bytes until the peer closes (or the receive limit passes); false when
// the connection failed instead of closing.
bool ReadToClose(int fd, std::string& data) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return true;
        if (n < 0) return false;
        data.append(buffer, static_cast<size_t>(n));
    }
}

TEST(ServerBoundsTest, DropsAClientThatDoesNotLogInInTimeWhateverItSends) {
    TestDirectoryServer server;
    ServerConfig config;
    config.loginTimeout = milliseconds(400);
    ASSERT_TRUE(server.Start("127.0.7.1", 0, DemoRecords(), config)) << server.Error();

    RawFtpClient idler;
    ASSERT_TRUE(idler.Connect("127.0.7.1", server.Port()));
    EXPECT_EQ(idler.ReadLine().substr(0, 4), "220 ");
    const auto start = Clock::now();
    std::string reply;
    // Commands and empty lines, one every 20 ms: none extends the deadline.
    for (int i = 0; i < 150 && reply.substr(0, 4) != "421 "; ++i) {
        reply = idler.Command(i % 2 == 0 ? "NOOP" : "");
        if (reply.empty()) break;
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(reply, "421 Login time exceeded, closing");
    EXPECT_TRUE(idler.ClosedByPeer());
    EXPECT_GE(Since(start), milliseconds(350));
    EXPECT_LT(Since(start), milliseconds(3000));
    EXPECT_TRUE(server.Logged("reason=login-timeout ms=400"));

    // Once logged in, the deadline is over.
    RawFtpClient member;
    ASSERT_EQ(member.LogIn("127.0.7.1", server.Port()), "230 Logged in");
    std::this_thread::sleep_for(milliseconds(600));
    EXPECT_EQ(member.Command("NOOP"), "200 OK");
}

TEST(ServerBoundsTest, BoundsTheConnectionsOfOneSourceAddress) {
    TestDirectoryServer server;
    ServerConfig config;
    config.maxPerAddress = 2;
    ASSERT_TRUE(server.Start("127.0.7.2", 0, DemoRecords(), config)) << server.Error();
    RawFtpClient first, second, third, other;
    ASSERT_TRUE(first.Connect("127.0.7.2", server.Port(), 5, "127.0.8.1"));
    ASSERT_TRUE(second.Connect("127.0.7.2", server.Port(), 5, "127.0.8.1"));
    EXPECT_EQ(first.ReadLine().substr(0, 4), "220 ");
    EXPECT_EQ(second.ReadLine().substr(0, 4), "220 ");
    ASSERT_TRUE(third.Connect("127.0.7.2", server.Port(), 5, "127.0.8.1"));
    EXPECT_EQ(third.ReadLine(), "421 Too many connections from your address");
    EXPECT_TRUE(third.ClosedByPeer());
    EXPECT_TRUE(server.Logged("event=connection-refused client=127.0.8.1 reason=address-full"));

    ASSERT_TRUE(other.Connect("127.0.7.2", server.Port(), 5, "127.0.8.2"));
    EXPECT_EQ(other.ReadLine().substr(0, 4), "220 ") << "another address has places of its own";

    // A place given back is free for the next connection at once.
    ASSERT_TRUE(first.Connect("127.0.7.2", server.Port(), 5, "127.0.8.1"));
    EXPECT_EQ(first.ReadLine().substr(0, 4), "220 ");
}

TEST(ServerBoundsTest, FreesThePlaceOfAFinishedClientAtOnce) {
    TestDirectoryServer server;
    ServerConfig config;
    config.maxClients = 64;
    config.maxPerAddress = 64;
    ASSERT_TRUE(server.Start("127.0.7.3", 0, DemoRecords(), config)) << server.Error();
    std::atomic<int> found{0};
    std::vector<std::thread> clients;
    clients.reserve(64);
    for (int t = 0; t < 64; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 5; ++i) found += test::DemoLookupWorks("127.0.7.3", server.Port());
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(found.load(), 64 * 5);
    EXPECT_FALSE(server.Logged("event=connection-refused"));
}

TEST(ServerBoundsTest, SlowsPasswordGuessingAcrossConnections) {
    TestDirectoryServer server;
    ServerConfig config;
    config.freeLoginFailures = 2;
    config.loginDelayFirst = milliseconds(200);
    config.loginDelayCap = milliseconds(400);
    // The metrics, read here without their endpoint.
    config.metrics = NewServerMetrics();
    config.metricsAddress = "127.0.7.4";
    const std::shared_ptr<ServerMetrics> metrics = config.metrics;
    ASSERT_TRUE(server.Start("127.0.7.4", 0, DemoRecords(), config)) << server.Error();
    EXPECT_NE(metrics->Render().find("\ntovdird_throttled_addresses 0\n"), std::string::npos);
    const char* from = "127.0.8.4";
    // Delay before each PASS: none for the free failures, then doubling to the cap.
    const int delays[] = {0, 0, 200, 400, 400};
    RawFtpClient guesser;
    for (int i = 0; i < 5; ++i) {
        // Two guesses per connection, so the connection's own bound never closes it.
        if (i % 2 == 0) {
            ASSERT_TRUE(guesser.Connect("127.0.7.4", server.Port(), 5, from));
            ASSERT_EQ(guesser.ReadLine().substr(0, 4), "220 ");
        }
        ASSERT_EQ(guesser.Command("USER aa"), "331 Password required");
        const auto start = Clock::now();
        EXPECT_EQ(guesser.Command("PASS guess" + std::to_string(i)), "530 Login incorrect");
        EXPECT_GE(Since(start), milliseconds(delays[i]) - milliseconds(20)) << "guess " << i;
    }
    // The guesser was slowed three times; its address stays slowed until it logs in.
    const std::string slowed = metrics->Render();
    EXPECT_NE(slowed.find("\ntovdird_throttled_addresses 1\n"), std::string::npos) << slowed;
    EXPECT_NE(slowed.find("\ntovdird_logins_total{result=\"throttled\"} 3\n"), std::string::npos)
        << slowed;
    // The right password still logs in, after the delay.
    RawFtpClient owner;
    ASSERT_TRUE(owner.Connect("127.0.7.4", server.Port(), 5, from));
    ASSERT_EQ(owner.ReadLine().substr(0, 4), "220 ");
    owner.Command("USER aa");
    const auto start = Clock::now();
    EXPECT_EQ(owner.Command("PASS zq"), "230 Logged in");
    EXPECT_GE(Since(start), milliseconds(380));
    EXPECT_TRUE(server.Logged(std::string("login-failed client=") + from + ":"));
    EXPECT_TRUE(server.Logged(" user=aa failures=5"));
    for (const std::string& line : server.Logs()) {
        EXPECT_EQ(line.find("guess"), std::string::npos) << "a password reached the log: " << line;
    }
    // A login clears the address's count.
    RawFtpClient again;
    ASSERT_TRUE(again.Connect("127.0.7.4", server.Port(), 5, from));
    ASSERT_EQ(again.ReadLine().substr(0, 4), "220 ");
    again.Command("USER aa");
    EXPECT_EQ(again.Command("PASS wrong"), "530 Login incorrect");
    EXPECT_TRUE(server.Logged(" user=aa failures=1"));
    EXPECT_NE(metrics->Render().find("\ntovdird_throttled_addresses 0\n"), std::string::npos);
}

// The library's exchange, throttled or not, gets through: the longest
// delay stays within the time the library waits for a reply.
TEST(ServerBoundsTest, TheLibraryLogsInAfterTheLongestDelay) {
    TestDirectoryServer server;
    ServerConfig config;
    config.freeLoginFailures = 0;
    config.loginDelayFirst = milliseconds(300);
    config.loginDelayCap = milliseconds(300);
    ASSERT_TRUE(server.Start("127.0.7.5", 0, DemoRecords(), config)) << server.Error();
    char address[25];
    EXPECT_EQ(RunAddressLookup({"127.0.7.5", server.Port(), "aa", "no"}, "gw-01", "alpha", address),
              TOV_RESULT_NO_SESSION);
    EXPECT_TRUE(test::DemoLookupWorks("127.0.7.5", server.Port()));
}

TEST(ServerBoundsTest, TakesPassivePortsFromItsRange) {
    TestDirectoryServer server;
    ServerConfig config;
    config.passivePorts = PortRange{40100, 40102};
    ASSERT_TRUE(server.Start("127.0.7.6", 0, DemoRecords(), config)) << server.Error();
    RawFtpClient clients[4];
    std::set<uint16_t> ports;
    uint16_t portOf[3] = {};  // ports are drawn at random
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(clients[i].LogIn("127.0.7.6", server.Port()), "230 Logged in");
        const std::string reply = clients[i].Command("PASV");
        ASSERT_EQ(reply.substr(0, 4), "227 ") << reply;
        EXPECT_EQ(reply.find("(127,0,7,6,"), reply.find('(')) << reply;
        portOf[i] = PassivePort(reply);
        ports.insert(portOf[i]);
    }
    EXPECT_EQ(ports, (std::set<uint16_t>{40100, 40101, 40102})) << "one port per listener";
    ASSERT_EQ(clients[3].LogIn("127.0.7.6", server.Port()), "230 Logged in");
    EXPECT_EQ(clients[3].Command("PASV"), "425 Cannot open passive connection")
        << "every port of the range is listening";

    // A listener that has its connection gives its port back.
    const int data = ConnectFrom("", "127.0.7.6", 40101);
    ASSERT_GE(data, 0);
    bool freed = false;
    for (int i = 0; i < 100 && !freed; ++i) {
        const std::string reply = clients[3].Command("PASV");
        freed = reply.substr(0, 4) == "227 ";
        if (freed) {
            EXPECT_EQ(PassivePort(reply), 40101);
        } else {
            std::this_thread::sleep_for(milliseconds(10));
        }
    }
    EXPECT_TRUE(freed);
    close(data);
    // A session that ends gives back the port its listener held.
    clients[portOf[0] != 40101 ? 0 : 1].Close();
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        served = test::DemoLookupWorks("127.0.7.6", server.Port());
        if (!served) std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(served);
}

TEST(ServerBoundsTest, AcceptsOneDataConnectionPerPasvAndOnlyFromTheControlPeer) {
    TestDirectoryServer server;
    ASSERT_TRUE(server.Start("127.0.7.7", 0, DemoRecords())) << server.Error();
    RawFtpClient client;
    ASSERT_EQ(client.LogIn("127.0.7.7", server.Port(), "127.0.8.7"), "230 Logged in");
    const uint16_t port = PassivePort(client.Command("PASV"));
    ASSERT_NE(port, 0);

    const int stranger = ConnectFrom("127.0.8.8", "127.0.7.7", port);
    ASSERT_GE(stranger, 0) << "the kernel completes the handshake; the server then drops it";
    std::string junk;
    ReadToClose(stranger, junk);
    EXPECT_TRUE(junk.empty());
    close(stranger);

    const int data = ConnectFrom("127.0.8.7", "127.0.7.7", port);
    ASSERT_GE(data, 0);
    // A second connection to the same PASV finds the listener gone (or is
    // dropped from its queue when it closes) and never gets data.
    const int second = ConnectFrom("127.0.8.7", "127.0.7.7", port, 2);
    const std::string retr =
        "RETR " + test::RetrArgument(QK_PRIMARY, test::IdKeyQuery("gw-01", "alpha"), 0, 1);
    EXPECT_EQ(client.Command(retr).substr(0, 4), "150 ");
    EXPECT_EQ(client.ReadLine(), "226 Transfer complete");
    if (second >= 0) {
        std::string none;
        ReadToClose(second, none);
        EXPECT_TRUE(none.empty());
        close(second);
    }
    shutdown(data, SHUT_WR);
    std::string response;
    EXPECT_TRUE(ReadToClose(data, response));
    close(data);
    EXPECT_EQ(response.size(), kQueryHeaderSize + kWireRecordSize);
    EXPECT_TRUE(server.Logged("event=data-connection-refused"));
    EXPECT_TRUE(server.Logged("from=127.0.8.8:"));
}

TEST(ServerBoundsTest, ALackOfMemoryInOneSessionDropsThatSessionAlone) {
    TestDirectoryServer server;
    ServerConfig config;
    config.maxClients = 1;
    // The first response runs out of memory while it is built.
    auto responses = std::make_shared<std::atomic<int>>(0);
    config.keys = [responses]() -> uint8_t {
        if ((*responses)++ == 0) throw std::bad_alloc();
        return 0x5A;
    };
    ASSERT_TRUE(server.Start("127.0.7.10", 0, DemoRecords(), config)) << server.Error();
    RawFtpClient victim;
    ASSERT_EQ(victim.LogIn("127.0.7.10", server.Port()), "230 Logged in");
    ASSERT_EQ(victim.Command("PASV").substr(0, 4), "227 ");
    EXPECT_EQ(
        victim.Command("RETR " + test::RetrArgument(QK_PRIMARY, test::NameQuery("lab"), 0, 20)),
        "");
    EXPECT_TRUE(server.Logged("event=dropped") && server.Logged("problem=std::bad_alloc"));
    // Its place is free again, and the server goes on.
    EXPECT_TRUE(test::DemoLookupWorks("127.0.7.10", server.Port()));
}

// One row of /proc/net/tcp: state and the two ends.
struct TcpSocket {
    std::string local;
    std::string remote;
    int state = 0;
};

std::vector<TcpSocket> TcpSockets() {
    std::vector<TcpSocket> sockets;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        sockets.push_back({local, remote, std::stoi(state, nullptr, 16)});
    }
    return sockets;
}

// "AABBCCDD:PPPP" as /proc/net/tcp writes an IPv4 end on this machine.
std::string ProcAddress(const char* dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    char text[16];
    (void)std::snprintf(text, sizeof text, "%08X", address.s_addr);
    return text;
}

constexpr int kTimeWait = 6;

TEST(ServerBoundsTest, LeavesTimeWaitWithTheClientThatClosesFirst) {
    TestDirectoryServer server;
    ServerConfig config;
    config.passivePorts = PortRange{40200, 40299};
    ASSERT_TRUE(server.Start("127.0.7.8", 0, DemoRecords(), config)) << server.Error();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(test::DemoLookupWorks("127.0.7.8", server.Port()));
    const std::string serverEnd = ProcAddress("127.0.7.8") + ":";
    int serverSide = 0;
    int clientSide = 0;
    // The last lookup's data connection may still be closing.
    for (int attempt = 0; attempt < 50; ++attempt) {
        serverSide = clientSide = 0;
        for (const TcpSocket& s : TcpSockets()) {
            if (s.state != kTimeWait) continue;
            serverSide += s.local.rfind(serverEnd, 0) == 0;
            clientSide += s.remote.rfind(serverEnd, 0) == 0;
        }
        if (clientSide >= 20) break;
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(serverSide, 0) << "the server closed a connection first";
    // At least each lookup's data connection, whose ports all differ; the
    // kernel may reuse the TIME_WAIT of a loopback control connection.
    EXPECT_GE(clientSide, 20);
}

TEST(ServerBoundsTest, SendsTheClosingReplyBeforeTheClientClosesAndClosesAfterAWait) {
    TestDirectoryServer server;
    ServerConfig config;
    config.dataCloseWait = milliseconds(300);
    ASSERT_TRUE(server.Start("127.0.7.9", 0, DemoRecords(), config)) << server.Error();
    RawFtpClient client;
    ASSERT_EQ(client.LogIn("127.0.7.9", server.Port()), "230 Logged in");
    const int data = ConnectFrom("", "127.0.7.9", PassivePort(client.Command("PASV")));
    ASSERT_GE(data, 0);
    const std::string retr =
        "RETR " + test::RetrArgument(QK_PRIMARY, test::NameQuery("lab"), 0, 20);
    EXPECT_EQ(client.Command(retr).substr(0, 4), "150 ");
    // A client that closes only after the closing reply gets it at once.
    EXPECT_EQ(client.ReadLine(), "226 Transfer complete");
    // One that never closes is closed on after the wait.
    const auto start = Clock::now();
    std::string response;
    EXPECT_TRUE(ReadToClose(data, response));
    close(data);
    EXPECT_EQ(response.size(), kQueryHeaderSize + 20 * kWireRecordSize);
    EXPECT_LT(Since(start), milliseconds(3000));
    EXPECT_EQ(client.Command("NOOP"), "200 OK");
}

}  // namespace
}  // namespace tov::server
