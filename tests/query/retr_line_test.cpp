// The exact bytes of the RETR line. The session's control connection is one
// end of a socket pair, so the test sees every byte the exchange sends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "query/query_formats.h"
#include "session/ftp_ctrl.h"
#include "tests/support/fake_ftp_server.h"

namespace tov {
namespace {

// Reads one line, LF included, within a bounded wait.
std::string ReadRawLine(int fd) {
    std::string line;
    while (line.empty() || line.back() != '\n') {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) break;
        char c;
        if (recv(fd, &c, 1, 0) != 1) break;
        line.push_back(c);
        if (line.size() > 4096) break;
    }
    return line;
}

void SendText(int fd, const std::string& text) {
    (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

TEST(RetrLine, IsExactly855Bytes) {
    // The data connection goes to a listener that nobody accepts on: the
    // backlog completes the connection, which is all this exchange needs.
    tov::test::FakeFtpServer dataHost;
    ASSERT_TRUE(dataHost.Listening());

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    CFtpCtrl session;
    session.m_ctrlSocket = pair[0];
    session.m_serverAddr = dataHost.SocketAddress();

    std::string pasv;
    std::string retr;
    std::thread server([&] {
        const int fd = pair[1];
        pasv = ReadRawLine(fd);
        char reply[128];
        const unsigned port = dataHost.Port();
        (void)std::snprintf(reply, sizeof reply, "227 Entering Passive Mode (127,0,0,1,%u,%u)\r\n",
                            port / 256, port % 256);
        SendText(fd, reply);
        retr = ReadRawLine(fd);
        SendText(fd, "550 refused\r\n");
        close(fd);
    });

    DirRecord query;
    std::memset(&query, 0, sizeof query);  // all empty: Flags 0, the shortest body
    DirRecord out[1];
    int32_t total = 0;
    EXPECT_EQ(session.Query(QK_PRIMARY, &query, 0, 1, out, &total), -1);
    server.join();

    EXPECT_EQ(pasv, "PASV\r\n");
    ASSERT_EQ(retr.size(), 855u);
    EXPECT_EQ(retr.compare(0, 5, "RETR "), 0);
    EXPECT_EQ(retr.compare(853, 2, "\r\n"), 0);
    EXPECT_EQ(retr.find('=', 5), std::string::npos);
    EXPECT_EQ(session.m_dataSocket, kNoSocket);
}

}  // namespace
}  // namespace tov
