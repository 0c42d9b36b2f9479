// Connect, send and receive with their time limits, on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/socket_layer.h"
#include "session/socket_primitives.h"
#include "tests/support/fake_ftp_server.h"
#include "tests/support/refusing_port.h"

namespace tov {
namespace {

using tov::test::FakeFtpServer;
using tov::test::RefusingPort;
using tov::test::Script;

// The steady clock does not jump when the system time is set, so the limits checked below measure
// real waiting. The result keeps fractions, which bounds such as 0.9 need.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A socket connected to the fake server, or kNoSocket.
SocketHandle ConnectTo(const FakeFtpServer& server) {
    SocketHandle s = CreateTcpSocket();
    // A socket that fails to connect is closed here, so the caller owns a handle only when the
    // result is not kNoSocket. If creation failed, the connect is skipped and kNoSocket is
    // returned as it is.
    if (s != kNoSocket && !ConnectWithTimeout(s, server.SocketAddress(), kConnectTimeoutSeconds)) {
        CloseSocket(s);
        return kNoSocket;
    }
    return s;
}

TEST(ConnectWithTimeout, ConnectedSocketIsBlockingWithBothTimeouts) {
    FakeFtpServer server("127.0.0.11");
    server.Play(Script().ExpectClose());
    SocketHandle s = ConnectTo(server);
    ASSERT_NE(s, kNoSocket);
    // With O_NONBLOCK still set, a later recv would return at once when no data is waiting, and
    // the receive timeout would have no effect.
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    // The send and receive limits are separate socket options, so one can be right while the other
    // is missing.
    for (int option : {SO_SNDTIMEO, SO_RCVTIMEO}) {
        timeval tv{};
        socklen_t len = sizeof tv;
        ASSERT_EQ(getsockopt(s, SOL_SOCKET, option, &tv, &len), 0);
        EXPECT_EQ(tv.tv_sec, 10);
        EXPECT_EQ(tv.tv_usec, 0);
    }
    // The script waits for the client to close, so the socket has to be closed before Wait.
    CloseSocket(s);
    server.Wait();
    EXPECT_EQ(server.Failure(), "");
}

TEST(ConnectWithTimeout, RefusedFailsAtOnce) {
    RefusingPort refusing;
    ASSERT_TRUE(refusing.ok);
    SocketHandle s = CreateTcpSocket();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ConnectWithTimeout(s, refusing.address, 5));
    // The bound lies well below the 5 second limit, so a refusal that is noticed only when the
    // wait runs out fails here.
    EXPECT_LT(SecondsSince(start), 2.0);
    CloseSocket(s);
    EXPECT_FALSE(ConnectWithTimeout(kNoSocket, refusing.address, 5));
}

// A listener whose accept queue is full and never drained: further attempts
// get no answer at all and must end after the wait.
TEST(ConnectWithTimeout, UnansweredAttemptEndsAfterTheWait) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.12", &address.sin_addr);
    socklen_t len = sizeof address;
    // The port is still 0 at this point, which lets the kernel choose a free one. The getsockname
    // call below writes the chosen port back into address for the connects.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len), 0);

    std::vector<SocketHandle> queued;
    bool timedOut = false;
    // Even with a backlog of 0 the kernel may complete a connection or more before the queue is
    // full. Successful attempts are therefore kept in queued, and the loop goes on until one
    // attempt times out or eight have been made.
    for (int attempt = 0; attempt < 8 && !timedOut; ++attempt) {
        SocketHandle s = CreateTcpSocket();
        auto start = std::chrono::steady_clock::now();
        if (ConnectWithTimeout(s, address, 1)) {
            queued.push_back(s);
            continue;
        }
        double took = SecondsSince(start);
        CloseSocket(s);
        // The lower bound separates a real timeout of 1 second from an immediate error, with a
        // little slack for timer rounding.
        ASSERT_GE(took, 0.9) << "failed before the wait ran out";
        ASSERT_LT(took, 3.0);
        timedOut = true;
    }
    EXPECT_TRUE(timedOut);
    for (SocketHandle s : queued) CloseSocket(s);
    close(listener);
}

TEST(SendAllAndRecvExact, ZeroLengthMovesNothing) {
    FakeFtpServer server("127.0.0.13");
    server.Play(Script().Send("abc").ExpectClose());
    SocketHandle s = ConnectTo(server);
    ASSERT_NE(s, kNoSocket);
    char buf[4] = {};
    // A return of 0 also means failure in these functions, so the value alone proves little. The
    // full "abc" read afterwards shows that the empty receive took no bytes, and the line count at
    // the end covers the empty send.
    EXPECT_EQ(SendAll(s, "x", 0), 0);
    EXPECT_EQ(RecvExact(s, buf, 0), 0);
    EXPECT_EQ(RecvExact(s, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    CloseSocket(s);
    server.Wait();
    EXPECT_EQ(server.Lines(0).size(), 0u) << "a zero-length send sent something";
}

TEST(SendAllAndRecvExact, BlockSentInOneBytePiecesIsAssembled) {
    FakeFtpServer::Options options;
    options.sendChunk = 1;
    FakeFtpServer server("127.0.0.14", 0, options);
    const std::string block = "0123456789abcdefghijklmnopqrstuvwxyz";
    server.Play(Script().Send(block).Expect("thanks").ExpectClose());
    SocketHandle s = ConnectTo(server);
    ASSERT_NE(s, kNoSocket);
    std::string buf(block.size(), '\0');
    // One recv may return fewer bytes than asked for, so the 36 bytes have to be gathered over
    // repeated calls until the block is full.
    EXPECT_EQ(RecvExact(s, &buf[0], static_cast<int>(buf.size())), static_cast<int>(block.size()));
    EXPECT_EQ(buf, block);
    EXPECT_EQ(SendAll(s, "thanks\r\n", 8), 8);
    CloseSocket(s);
    server.Wait();
    EXPECT_EQ(server.Failure(), "");
}

TEST(SendAllAndRecvExact, PeerClosingMidBlockFailsTheReceive) {
    FakeFtpServer server("127.0.0.15");
    server.Play(Script().Send("12345").CloseControl());
    SocketHandle s = ConnectTo(server);
    ASSERT_NE(s, kNoSocket);
    char buf[10] = {};
    // A partial block is reported as 0, not as the 5 bytes that came, so the caller cannot learn
    // from the result how much arrived.
    EXPECT_EQ(RecvExact(s, buf, 10), 0);
    EXPECT_EQ(std::string(buf, 5), "12345") << "bytes that arrived stay in the buffer";
    CloseSocket(s);
}

TEST(SendAllAndRecvExact, SendToAClosedPeerFailsWithoutSignal) {
    // SIGPIPE would end the test process; with the signal at its default
    // action, surviving the sends is the check.
    auto previous = std::signal(SIGPIPE, SIG_DFL);
    FakeFtpServer::Options options;
    options.cutWithReset = true;
    options.cutControlAfter = 1;
    FakeFtpServer server("127.0.0.16", 0, options);
    // The server sends and resets only once the client has spoken, so the
    // reset cannot arrive while the connect is still being confirmed.
    server.Play(Script().Expect("go").Send("x"));
    SocketHandle s = ConnectTo(server);
    ASSERT_NE(s, kNoSocket);
    ASSERT_EQ(SendAll(s, "go\r\n", 4), 4);
    // Waiting for the script to finish puts the reset before the large sends below.
    server.Wait();
    char c;
    EXPECT_EQ(RecvExact(s, &c, 1), 1);
    std::string big(size_t{256} * 1024, 'y');
    int result = 1;
    // The kernel can accept data into its send buffer before the broken connection is reported, so
    // a single send might still succeed. Up to 20 blocks of 256 KiB, 5 MiB in all, give the error
    // time to surface.
    for (int i = 0; i < 20 && result != 0; ++i) {
        result = SendAll(s, big.data(), static_cast<int>(big.size()));
    }
    EXPECT_EQ(result, 0);
    CloseSocket(s);
    (void)std::signal(SIGPIPE, previous);
}

TEST(SendAllAndRecvExact, SilentPeerEndsTheReceiveAfterTenSeconds) {
    FakeFtpServer server("127.0.0.17");
    // The silence of 15 seconds outlasts the 10 second receive timeout, so the receive ends by its
    // own limit and not because the peer closed. The upper bound of 14 seconds below rests on the
    // same gap.
    server.Play(Script().Send("half").Silence(15000));
    SocketHandle s = ConnectTo(server);
    ASSERT_NE(s, kNoSocket);
    char buf[8] = {};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RecvExact(s, buf, 8), 0);
    double took = SecondsSince(start);
    EXPECT_GE(took, 9.5);
    EXPECT_LT(took, 14.0);
    CloseSocket(s);
}

// poll() has no FD_SETSIZE limit: a host may hold over a thousand descriptors.
TEST(ConnectWithTimeout, DescriptorAbove1024StillConnects) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // A process may raise its soft limit only as far as the hard limit, so the test is skipped
    // where the hard limit is under 1200.
    if (limit.rlim_cur < 1200) {
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200) GTEST_SKIP();
        limit.rlim_cur = 1200;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    std::vector<int> filler;
    while (filler.size() < 1100) {
        int fd = open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
        filler.push_back(fd);
        // The kernel hands out the lowest free descriptor, so once one above 1030 appears, the
        // lower numbers are taken and the next socket also lands above 1024.
        if (fd > 1030) break;
    }
    FakeFtpServer server("127.0.0.18");
    server.Play(Script().Send("ok").ExpectClose());
    SocketHandle s = CreateTcpSocket();
    // A lower descriptor would let the test pass without reaching the range it is about.
    ASSERT_GT(s, 1024);
    ASSERT_TRUE(ConnectWithTimeout(s, server.SocketAddress(), 5));
    char buf[2];
    EXPECT_EQ(RecvExact(s, buf, 2), 2);
    CloseSocket(s);
    server.Wait();
    for (int fd : filler) close(fd);
    EXPECT_EQ(server.Failure(), "");
}

}  // namespace
}  // namespace tov
