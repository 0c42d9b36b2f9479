// The fake server's fault options count exactly: a sweep over every byte
// offset relies on a cut after N bytes delivering exactly N bytes. Serving
// as a directory, it closes transfers as a real server does.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "query/query_formats.h"
#include "session/ftp_ctrl.h"
#include "session/socket_layer.h"
#include "session/socket_primitives.h"
#include "tests/support/directory_responder.h"
#include "tests/support/fake_ftp_server.h"

namespace tov::test {
namespace {

// Everything the socket delivers until the peer closes.
std::string ReadToEnd(tov::SocketHandle s) {
    std::string all;
    char buf[256];
    for (int i = 0; i < 10000; ++i) {
        tov::IoResult r = tov::RecvSome(s, buf, sizeof buf);
        if (r.status != tov::IoStatus::Ok || r.count == 0) break;
        all.append(buf, static_cast<size_t>(r.count));
    }
    return all;
}

TEST(FakeFtpServer, ControlCutCountsOverTheWholeScript) {
    const std::string text = "220 one\r\n221 two\r\n";
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        FakeFtpServer::Options options;
        options.cutControlAfter = cut;
        options.sendChunk = 3;
        FakeFtpServer server("127.0.0.51", 0, options);
        server.Play(Script().Send("220 one\r\n").Send("221 two\r\n").ExpectClose());
        tov::SocketHandle s = tov::CreateTcpSocket();
        ASSERT_TRUE(tov::ConnectWithTimeout(s, server.SocketAddress(), 5));
        EXPECT_EQ(ReadToEnd(s), text.substr(0, cut)) << "cut " << cut;
        tov::CloseSocket(s);
        server.Wait();
    }
}

TEST(FakeFtpServer, DataCutLeavesTheControlScriptRunning) {
    FakeFtpServer::Options options;
    options.cutDataAfter = 4;
    FakeFtpServer server("127.0.0.52", 0, options);
    server.Play(Script()
                    .Login("aa", "zq")
                    .Pasv()
                    .AcceptData()
                    .SendData("ab")
                    .SendData("cdef")
                    .CloseData()
                    .Send("226 done\r\n")
                    .ExpectClose());
    tov::CFtpCtrl session;
    ASSERT_TRUE(session.Connect(server.Address().c_str(), server.Port(), "aa", "zq"));
    ASSERT_TRUE(session.OpenPassiveData());
    EXPECT_EQ(ReadToEnd(session.m_dataSocket), "abcd");
    char buffer[tov::kLineBufferSize];
    EXPECT_EQ(session.ReadReply(buffer, tov::kLineBufferSize), 226);
    session.Disconnect();
    server.Wait();
    EXPECT_EQ(server.Failure(), "");
    EXPECT_EQ(server.AllLines(), (std::vector<std::string>{"USER aa", "PASS zq", "PASV"}));
}

// A cut transfer gets 426 (at once, after the next command, or never, as
// the exchange says), a complete one 226; the data cut hits one transfer.
TEST(FakeFtpServer, ServeClosesTransfersAsARealServer) {
    struct Case {
        const char* label;
        Closing closing;
        int firstReply;  // the first reply read after the cut transfer and a NOOP
    };
    const Case cases[] = {{"at once", Closing::AfterTransfer, 426},
                          {"after the next command", Closing::AfterNextCommand, 426},
                          {"never", Closing::None, 502}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto directory = std::make_shared<DirectoryResponder>();
        directory->SetHeld(tov::QK_PRIMARY, 1);
        ExchangeScript first;
        first.closing = c.closing;
        directory->SetExchange(0, first);
        FakeFtpServer::Options options;
        options.cutDataAfter = 20;  // inside the first response header
        FakeFtpServer server("127.0.0.53", 0, options);
        server.Play(Script().Serve(directory));

        tov::CFtpCtrl session;
        ASSERT_TRUE(session.Connect(server.Address().c_str(), server.Port(), "aa", "zq"));
        tov::DirRecord query;
        std::memset(&query, 0, sizeof query);
        tov::DirRecord out[1];
        int32_t total = 0;
        EXPECT_EQ(session.Query(tov::QK_PRIMARY, &query, 0, 1, out, &total), -1);
        ASSERT_TRUE(session.SendCommand("NOOP\r\n"));
        char buffer[tov::kLineBufferSize];
        EXPECT_EQ(session.ReadReply(buffer, tov::kLineBufferSize), c.firstReply);
        if (c.firstReply == 426) {
            EXPECT_EQ(session.ReadReply(buffer, tov::kLineBufferSize), 502);
        }
        // The session has read the closing reply itself: nothing is owed now.
        EXPECT_EQ(session.Query(tov::QK_PRIMARY, &query, 0, 1, out, &total), 1);
        session.Disconnect();
        server.Wait();
        EXPECT_EQ(server.Failure(), "");
        EXPECT_EQ(server.AllLines().size(), 7u);  // USER, PASS, PASV, RETR, NOOP, PASV, RETR
    }
}

}  // namespace
}  // namespace tov::test
