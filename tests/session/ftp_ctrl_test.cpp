// The FTP control session against the scripted fake server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/debug_output.h"
#include "session/ftp_ctrl.h"
#include "session/socket_primitives.h"
#include "tests/support/fake_ftp_server.h"
#include "tests/support/refusing_port.h"

namespace tov {
namespace {

using tov::test::FakeFtpServer;
using tov::test::Script;

// The control lines a server sees from a login with ConnectTo's default credentials and without
// pipelining, when the session gets as far as PASS. The server's record holds them without their
// line ends.
const std::vector<std::string> kLoginLines = {"USER aa", "PASS zq"};

// Takes address and port from the running server, so a test need not know which port it got. The
// result is that of Connect: true only for a completed login.
bool ConnectTo(CFtpCtrl& session, const FakeFtpServer& server, const char* user = "aa",
               const char* password = "zq") {
    return session.Connect(server.Address().c_str(), server.Port(), user, password);
}

// One row of the LoginOutcomes table: what the server plays, whether Connect should succeed, and
// the exact lines the server should have received by the end.
struct LoginCase {
    const char* name;
    Script script;
    bool loggedIn;
    std::vector<std::string> linesSent;
};

// A client that waited for the 331 before sending PASS would never get it here, because the script
// holds back all three replies until PASV has arrived. The login can therefore only succeed if the
// lines go out ahead of the replies.
TEST(FtpCtrlPipelining, SendsUserPassAndPasvBeforeAnyReply) {
    FakeFtpServer server;
    // The server answers only once all three lines are in.
    server.Play(Script()
                    .Send("220 hi\r\n")
                    .Expect("USER aa")
                    .Expect("PASS zq")
                    .Pasv(std::string("331 ok\r\n230 in\r\n") + Script::kPasvWording)
                    .AcceptData()
                    .ExpectClose());
    CFtpCtrl session;
    session.SetPipelining(true);
    ASSERT_TRUE(ConnectTo(session, server));
    // The PASV already sent is answered: no second one goes out.
    EXPECT_TRUE(session.OpenPassiveData());
    // Connect sent the PASV, but the data socket is checked after OpenPassiveData, which takes the
    // pending reply and connects.
    EXPECT_NE(session.m_dataSocket, kNoSocket);
    // Disconnect comes before Wait because the script ends by expecting the client to close.
    // Failure and Lines are read only after Wait, when the script has run its course.
    session.Disconnect();
    server.Wait();
    EXPECT_EQ(server.Failure(), "");
    EXPECT_EQ(server.Lines(0), (std::vector<std::string>{"USER aa", "PASS zq", "PASV"}));
}

// The refusal comes once at USER and once at PASS. In both runs PASV has already gone out, so its
// 530 is still due when the login fails, and the session must not be left usable with that reply
// pending.
TEST(FtpCtrlPipelining, RefusedLoginFailsWithPasvAlreadySent) {
    for (const char* replies :
         {"530 no\r\n530 no\r\n530 no\r\n", "331 ok\r\n530 wrong\r\n530 no\r\n"}) {
        SCOPED_TRACE(replies);
        FakeFtpServer server;
        server.Play(Script()
                        .Send("220 hi\r\n")
                        .Expect("USER")
                        .Expect("PASS")
                        .Expect("PASV")
                        .Send(replies)
                        .ExpectClose());
        CFtpCtrl session;
        session.SetPipelining(true);
        EXPECT_FALSE(ConnectTo(session, server));
        EXPECT_EQ(session.m_ctrlSocket, kNoSocket);
        // With the control connection closed, a further command is refused and cannot be paired
        // with a reply left over from the failed login.
        EXPECT_FALSE(session.SendCommand("PASV\r\n"));
        // No Disconnect is needed before this Wait: the failed Connect has closed the connection
        // the script expects to end.
        server.Wait();
        EXPECT_EQ(server.Failure(), "");
    }
}

// Each case runs one whole session against its own script. The greeting needs only a number, so
// even 421 is accepted, while USER must be answered by 331: a 230 at that point counts as a failed
// login, and PASS is not sent.
TEST(FtpCtrlConnect, LoginOutcomes) {
    const LoginCase cases[] = {
        {"plain login", Script().Login("aa", "zq").ExpectClose(), true, kLoginLines},
        {"any numbered greeting",
         Script()
             .Send("421 busy, but go on\r\n")
             .Reply("USER aa", "331 ok\r\n")
             .Reply("PASS zq", "230 in\r\n")
             .ExpectClose(),
         true, kLoginLines},
        {"multi-line greeting",
         Script()
             .Send("220-one\r\n220-two\r\n220 three\r\n")
             .Reply("USER", "331 ok\r\n")
             .Reply("PASS", "230 in\r\n")
             .ExpectClose(),
         true, kLoginLines},
        {"multi-line 230 with free-text inner lines (RFC 959)",
         Script()
             .Send("220 hi\r\n")
             .Reply("USER", "331 ok\r\n")
             .Reply("PASS", "230-Welcome\r\n Please behave\r\n230 ok\r\n")
             .ExpectClose(),
         true, kLoginLines},
        {"greeting without a number", Script().Send("hello there\r\n").ExpectClose(), false, {}},
        {"greeting cut mid-line", Script().Send("220 hal").CloseControl(), false, {}},
        {"closed right after accept", Script().CloseControl(), false, {}},
        {"USER answered 230",
         Script().Send("220 hi\r\n").Reply("USER", "230 no password\r\n").ExpectClose(),
         false,
         {"USER aa"}},
        {"USER refused",
         Script().Send("220 hi\r\n").Reply("USER", "530 no\r\n").ExpectClose(),
         false,
         {"USER aa"}},
        {"PASS refused",
         Script()
             .Send("220 hi\r\n")
             .Reply("USER", "331 ok\r\n")
             .Reply("PASS", "530 wrong\r\n")
             .ExpectClose(),
         false, kLoginLines},
        {"closed after USER",
         Script().Send("220 hi\r\n").Expect("USER").CloseControl(),
         false,
         {"USER aa"}},
    };
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtpServer server("127.0.0.21");
        server.Play(c.script);
        CFtpCtrl session;
        // Connect's result and the control socket must agree: a failed login leaves no open
        // connection behind, and a successful one keeps it.
        EXPECT_EQ(ConnectTo(session, server), c.loggedIn);
        EXPECT_EQ(session.m_ctrlSocket != kNoSocket, c.loggedIn);
        // Without pipelining a login opens no data connection.
        EXPECT_EQ(session.m_dataSocket, kNoSocket);
        // The copies stay until Disconnect, whatever the outcome.
        ASSERT_NE(session.m_password, nullptr);
        EXPECT_STREQ(session.m_password, "zq");
        session.Disconnect();
        EXPECT_EQ(session.m_user, nullptr);
        EXPECT_EQ(session.m_password, nullptr);
        server.Wait();
        EXPECT_EQ(server.Failure(), "");
        // No QUIT, nor anything else beyond the dialogue.
        EXPECT_EQ(server.Lines(0), c.linesSent);
    }
}

// Splits every reply into single bytes, so that a line end, a reply number or the "220-" mark of a
// multi-line greeting can fall across separate reads. The session has to assemble lines itself and
// not take one read for one line.
TEST(FtpCtrlConnect, RepliesArrivingOneByteAtATime) {
    FakeFtpServer::Options options;
    options.sendChunk = 1;
    FakeFtpServer server("127.0.0.22", 0, options);
    server.Play(Script()
                    .Send("220-a\r\n220 b\r\n")
                    .Reply("USER", "331 ok\r\n")
                    .Reply("PASS", "230 in\r\n")
                    .ExpectClose());
    CFtpCtrl session;
    EXPECT_TRUE(ConnectTo(session, server));
    session.Disconnect();
    server.Wait();
    EXPECT_EQ(server.Failure(), "");
}

// The hosts cover a name, an empty text, a trailing blank and null; the credentials cover embedded
// line ends and null. A line end inside a user or password would otherwise start a second command,
// such as DELE, on the control connection.
TEST(FtpCtrlConnect, BadHostOrCredentialsFailWithoutAConnection) {
    const struct {
        const char* host;
        const char* user;
        const char* password;
    } cases[] = {
        {"localhost", "aa", "zq"},           {"", "aa", "zq"},
        {"127.0.0.1 ", "aa", "zq"},          {nullptr, "aa", "zq"},
        {"127.0.0.23", "a\r\nDELE x", "zq"}, {"127.0.0.23", "aa", "zq\nPASV"},
        {"127.0.0.23", nullptr, "zq"},       {"127.0.0.23", "aa", nullptr},
    };
    for (const auto& c : cases) {
        CFtpCtrl session;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(session.Connect(c.host, 21, c.user, c.password));
        // The short limit shows that the arguments are turned down without waiting for a name
        // lookup or for a connection to time out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(session.m_ctrlSocket, kNoSocket);
    }
}

// Linux takes 0.0.0.0 for a local address: a server on this machine would
// answer if the text were taken for one.
TEST(FtpCtrlConnect, AddressesThatNameNoServerAreRefused) {
    FakeFtpServer server("127.0.0.1");
    server.Play(Script().Login().ExpectClose());
    for (const char* host : {"0.0.0.0", "255.255.255.255"}) {
        SCOPED_TRACE(host);
        CFtpCtrl session;
        EXPECT_FALSE(session.Connect(host, server.Port(), "aa", "zq"));
        EXPECT_EQ(session.m_ctrlSocket, kNoSocket);
    }
    // The server was there all along: the same port answers on its address.
    CFtpCtrl session;
    EXPECT_TRUE(ConnectTo(session, server));
    session.Disconnect();
    server.Wait();
    EXPECT_EQ(server.Failure(), "");
    // One connection in total, the good one: neither refused address got as far as the server.
    EXPECT_EQ(server.ConnectionsAccepted(), 1);
}

// The password alone is as long as the line buffer, so "PASS ", the password and the line end
// cannot fit. Connect has to fail after the 331 without sending a shortened PASS, which the server
// would take for a different password.
TEST(FtpCtrlConnect, OverlongPasswordIsNotSentCut) {
    FakeFtpServer server("127.0.0.24");
    server.Play(Script().Send("220 hi\r\n").Reply("USER", "331 ok\r\n").ExpectClose());
    CFtpCtrl session;
    const std::string password(kLineBufferSize, 'p');
    EXPECT_FALSE(ConnectTo(session, server, "aa", password.c_str()));
    EXPECT_EQ(session.m_ctrlSocket, kNoSocket);
    server.Wait();
    EXPECT_EQ(server.Failure(), "");
    // Only USER arrived; not even part of a PASS line was sent.
    EXPECT_EQ(server.Lines(0), std::vector<std::string>{"USER aa"});
}

// Nothing accepts connections on this port, so the refusal comes straight from the system. The
// limit of two seconds tells it apart from a connect that runs into a timeout.
TEST(FtpCtrlConnect, RefusedServerFailsAtOnce) {
    tov::test::RefusingPort refusing("127.0.0.25");
    ASSERT_TRUE(refusing.ok);
    CFtpCtrl session;
    auto start = std::chrono::steady_clock::now();
    // The port is kept in network byte order in the socket address, while Connect takes it in host
    // order.
    EXPECT_FALSE(session.Connect("127.0.0.25", ntohs(refusing.address.sin_port), "aa", "zq"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(session.m_ctrlSocket, kNoSocket);
}

// Reuses one session for two logins with no Disconnect between them. If Connect kept the old
// connection open, the first script would still be waiting for its close and the second login
// would get no greeting.
TEST(FtpCtrlConnect, ConnectAgainClosesTheOldSessionFirst) {
    FakeFtpServer server("127.0.0.26");
    // The second connection is only accepted once the first has been closed.
    server.Play({Script().Login("first", "one").ExpectClose(),
                 Script().Login("second", "two").ExpectClose()});
    CFtpCtrl session;
    ASSERT_TRUE(ConnectTo(session, server, "first", "one"));
    ASSERT_TRUE(ConnectTo(session, server, "second", "two"));
    // The stored user is replaced along with the connection.
    EXPECT_STREQ(session.m_user, "second");
    session.Disconnect();
    server.Wait();
    EXPECT_EQ(server.Failure(), "");
    EXPECT_EQ(server.ConnectionsAccepted(), 2);
}

// Sends many replies after a single command, so the reads depend on bytes kept from one call to
// the next. ReadReply must take exactly one reply each time and leave the rest for the next call.
TEST(FtpCtrlReplies, MultiLineInnerLinesAndKeptBytes) {
    FakeFtpServer server("127.0.0.27");
    // An inner line of 3006 bytes (4 + 3000 + 2). It must be passed over without being taken for
    // the end of the reply or spoiling the line after it.
    const std::string longLine = "500-" + std::string(3000, 'x') + "\r\n";
    server.Play(Script()
                    .Login("aa", "zq")
                    .Expect("NOOP")
                    // Three lines of one reply, then two replies in one piece.
                    .Send("230-first\r\n230-second\r\n230 last\r\n")
                    // Inner lines of any text: only "150 " ends the reply.
                    .Send("150-start\r\nno number\r\n226 not the end\r\n150 end\r\n226 done\r\n")
                    .Send(longLine + "500 end\r\n")
                    .Send("22\r\n")
                    .ExpectClose());
    CFtpCtrl session;
    ASSERT_TRUE(ConnectTo(session, server));
    ASSERT_TRUE(session.SendCommand("NOOP\r\n"));
    char buffer[kLineBufferSize];
    // Fills the buffer with a byte no reply contains, so that the zero found in its last place
    // below must have been written by ReadReply.
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(session.ReadReply(buffer, kLineBufferSize), 230);
    // Of a multi-line reply only the last line is left in the buffer, line end included.
    EXPECT_STREQ(buffer, "230 last\r\n");
    EXPECT_EQ(buffer[kLineBufferSize - 1], '\0');
    EXPECT_EQ(session.ReadReply(buffer, kLineBufferSize), 150);
    EXPECT_STREQ(buffer, "150 end\r\n");
    // This 226 is the separate reply; the "226 not the end" before it was an inner line of the 150
    // reply and gave no result of its own.
    EXPECT_EQ(session.ReadReply(buffer, kLineBufferSize), 226);
    EXPECT_EQ(session.ReadReply(buffer, kLineBufferSize), 500);
    EXPECT_STREQ(buffer, "500 end\r\n");
    // A two-digit number is returned as it stands: the line "22" gives 22.
    EXPECT_EQ(session.ReadReply(buffer, kLineBufferSize), 22);
    session.Disconnect();
    // Zero is the result for no reply, here because the connection is gone.
    EXPECT_EQ(session.ReadReply(buffer, kLineBufferSize), 0);
    EXPECT_FALSE(session.SendCommand("NOOP\r\n"));
    server.Wait();
    EXPECT_EQ(server.Failure(), "");
}

// The last line of the reply breaks off after "250 tw". Although its number and blank are already
// there, the reply does not count without its line end, so the result is 0 and not 250.
TEST(FtpCtrlReplies, ClosedMidReplyGivesZero) {
    FakeFtpServer server("127.0.0.28");
    server.Play(Script().Login().Expect("NOOP").Send("250-one\r\n250 tw").CloseControl());
    CFtpCtrl session;
    ASSERT_TRUE(ConnectTo(session, server));
    ASSERT_TRUE(session.SendCommand("NOOP\r\n"));
    char buffer[kLineBufferSize];
    EXPECT_EQ(session.ReadReply(buffer, kLineBufferSize), 0);
    EXPECT_STREQ(buffer, "250 tw") << "the incomplete line stays in the buffer";
    // ReadReply itself closes the control connection here; the test never calls Disconnect.
    EXPECT_EQ(session.m_ctrlSocket, kNoSocket);
    EXPECT_FALSE(session.SendCommand("NOOP\r\n"));
}

// A reply that does not come within the receive limit leaves the session
// out of step: the control connection is closed, and nothing that arrives
// later is read as the answer to a later command.
TEST(FtpCtrlReplies, TimeoutClosesTheControlConnection) {
    FakeFtpServer server("127.0.0.37");
    // The silence ends early once the client closes; ExpectClose then sees it.
    server.Play(
        Script().Login().Expect("NOOP").Silence(kIoTimeoutMilliseconds + 4000).ExpectClose());
    CFtpCtrl session;
    ASSERT_TRUE(ConnectTo(session, server));
    ASSERT_TRUE(session.SendCommand("NOOP\r\n"));
    char buffer[kLineBufferSize];
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(session.ReadReply(buffer, kLineBufferSize), 0);
    // The lower bound shows that ReadReply waited for its limit and did not fail early for some
    // other reason.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(9));
    EXPECT_EQ(session.m_ctrlSocket, kNoSocket);
    EXPECT_FALSE(session.SendCommand("NOOP\r\n"));
    // PASV depends on the same control connection, so no data connection can be opened after the
    // timeout either.
    EXPECT_FALSE(session.OpenPassiveData());
    server.Wait();
    EXPECT_EQ(server.Failure(), "");
}

// Captures standard error while TOV_DEBUG has the given value (null: unset).
class DebugCapture {
public:
    // Must be made before the session under test, since the session reads the variable when it is
    // constructed. Standard error is redirected from here until Finish.
    explicit DebugCapture(const char* value) {
        if (value != nullptr) {
            setenv("TOV_DEBUG", value, 1);
        } else {
            unsetenv("TOV_DEBUG");
        }
        testing::internal::CaptureStderr();
    }
    // Call it once for each capture: it ends the redirection and returns the text written since
    // the constructor. It also unsets TOV_DEBUG, so the value does not carry over into the next
    // case or test.
    std::string Finish() {
        std::string text = testing::internal::GetCapturedStderr();
        unsetenv("TOV_DEBUG");
        return text;
    }
};

// Checks the debug text as a whole, so a command line that slipped in would show up as well as a
// missing reply. The replies of the login and those to NOOP must appear in order, inner lines
// included.
TEST(FtpCtrlDebugOutput, ReplyLinesOnlyAndNeverThePassword) {
    const char* kPassword = "Zebra-42-secret";
    const std::string expected =
        "220 fake server ready\r\n331 password required\r\n230 logged in\r\n"
        "230-first\r\n230-second\r\n230 last\r\n";
    // Unset, empty and "0" switch the output off; the other two values, "1" and "yes", switch it
    // on.
    const struct {
        const char* value;
        bool written;
    } cases[] = {{"1", true}, {"yes", true}, {"0", false}, {"", false}, {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        FakeFtpServer server("127.0.0.29");
        server.Play(Script()
                        .Login("aa", kPassword)
                        .Expect("NOOP")
                        .Send("230-first\r\n230-second\r\n230 last\r\n")
                        .ExpectClose());
        DebugCapture capture(c.value);
        {
            CFtpCtrl session;
            bool loggedIn = ConnectTo(session, server, "aa", kPassword);
            bool sent = session.SendCommand("NOOP\r\n");
            char buffer[kLineBufferSize];
            int code = session.ReadReply(buffer, kLineBufferSize);
            // The capture ends before the checks, so that it holds only what the session wrote up
            // to the reply.
            std::string text = capture.Finish();
            EXPECT_TRUE(loggedIn);
            EXPECT_TRUE(sent);
            EXPECT_EQ(code, 230);
            EXPECT_EQ(text, c.written ? expected : "");
            // Checked apart from the comparison above, so that a leaked password is reported as
            // such.
            EXPECT_EQ(text.find(kPassword), std::string::npos);
            EXPECT_EQ(text.find("NOOP"), std::string::npos);
        }
        server.Wait();
        EXPECT_EQ(server.Failure(), "");
    }
}

// The environment is read once, when the session is made: a change during
// its call takes effect with the next session.
TEST(FtpCtrlDebugOutput, TovDebugIsReadOnceForTheSession) {
    const std::string login = "220 fake server ready\r\n331 password required\r\n230 logged in\r\n";
    for (const bool atStart : {true, false}) {
        SCOPED_TRACE(atStart ? "set when the session is made" : "set during the call");
        FakeFtpServer server("127.0.0.29");
        server.Play(Script().Login().ExpectClose());
        DebugCapture capture(atStart ? "1" : nullptr);
        std::string text;
        {
            CFtpCtrl session;
            if (atStart) {
                unsetenv("TOV_DEBUG");
            } else {
                setenv("TOV_DEBUG", "1", 1);
            }
            EXPECT_TRUE(ConnectTo(session, server));
            text = capture.Finish();
        }
        EXPECT_EQ(text, atStart ? login : "");
        server.Wait();
        EXPECT_EQ(server.Failure(), "");
    }
}

// A server's control bytes would drive the terminal behind standard error:
// they are written escaped, and only the line end stays as it is.
TEST(FtpCtrlDebugOutput, ControlBytesAreEscaped) {
    // The greeting mixes an escape sequence, a bell, a tab, a CR inside a line, DEL and a two-byte
    // UTF-8 character; its second line ends in a bare LF.
    FakeFtpServer server("127.0.0.29");
    server.Play(Script()
                    .Send("220-\x1b]0;title\x07\r\n")
                    .Send("220-tab\there, CR\rthere, DEL\x7f, \xc3\xa9\n")
                    .Send("220 end\r\n")
                    .Reply("USER", "331 ok\r\n")
                    .Reply("PASS", "230 in\r\n")
                    .ExpectClose());
    DebugCapture capture("1");
    std::string text;
    {
        CFtpCtrl session;
        EXPECT_TRUE(ConnectTo(session, server));
        text = capture.Finish();
    }
    // ESC becomes the four characters \x1B, and the CR before "there" becomes \x0D because no LF
    // follows it. The CR LF pairs and the bare LF stay, and so do the bytes C3 A9, which are not
    // control bytes.
    EXPECT_EQ(text,
              "220-\\x1B]0;title\\x07\r\n"
              "220-tab\\x09here, CR\\x0Dthere, DEL\\x7F, \xc3\xa9\n"
              "220 end\r\n331 ok\r\n230 in\r\n");
    server.Wait();
    EXPECT_EQ(server.Failure(), "");
}

// The result is the length without the NUL, which needs one of the eight bytes. "ab", the
// four-character escape and CR make seven, so the LF is dropped.
TEST(DebugOutputEscape, CutsAtAWholeEscape) {
    char out[8];
    EXPECT_EQ(EscapeControlBytes("ab\x01\r\n", out, sizeof out), 7u);
    EXPECT_STREQ(out, "ab\\x01\r");
    // Four letters and a four-character escape would fill all eight bytes and leave no room for
    // the NUL. The escape is left out whole, since a part such as "\x0" would be misleading.
    EXPECT_EQ(EscapeControlBytes("abcd\x01", out, sizeof out), 4u);
    EXPECT_STREQ(out, "abcd");
    // Null input gives an empty, terminated text.
    EXPECT_EQ(EscapeControlBytes(nullptr, out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
}

TEST(FtpCtrlPassive, DataGoesToTheControlAddressWhateverTheReplyNames) {
    FakeFtpServer server("127.0.0.30");
    server.Play(Script()
                    .Login()
                    .Pasv(Script::kPasvWording, "10,0,0,5")
                    .AcceptData()
                    .SendData("hello")
                    .CloseData()
                    .ExpectClose());
    CFtpCtrl session;
    ASSERT_TRUE(ConnectTo(session, server));
    ASSERT_TRUE(session.OpenPassiveData());
    EXPECT_NE(session.m_dataSocket, kNoSocket);
    EXPECT_EQ(session.m_dataAddr.sin_addr.s_addr, server.SocketAddress().sin_addr.s_addr);
    char data[5];
    // Reading the bytes proves that the socket is connected to this server's data port, beyond the
    // address stored in the session.
    EXPECT_EQ(RecvExact(session.m_dataSocket, data, 5), 5);
    EXPECT_EQ(std::string(data, 5), "hello");
    session.Disconnect();
    EXPECT_EQ(session.m_dataSocket, kNoSocket);
    server.Wait();
    EXPECT_EQ(server.Failure(), "");
}

// The six numbers must be found with or without parentheses, after "=", before a full stop, with a
// bare LF at the end, and in the last line of a multi-line reply. A parser tied to one wording
// would fail some of these.
TEST(FtpCtrlPassive, RealWorldWordings) {
    const char* wordings[] = {
        "227 Entering Passive Mode (%s)\r\n",
        "227 Entering Passive Mode (%s).\r\n",
        "227 entering passive mode %s\r\n",
        "227 =%s\r\n",
        "227 Passive mode OK (%s)\n",
        "227-Here it comes\r\n227 Entering Passive Mode (%s)\r\n",
    };
    for (const char* wording : wordings) {
        SCOPED_TRACE(wording);
        FakeFtpServer server("127.0.0.31");
        server.Play(Script().Login().Pasv(wording).AcceptData().ExpectClose());
        CFtpCtrl session;
        ASSERT_TRUE(ConnectTo(session, server));
        EXPECT_TRUE(session.OpenPassiveData());
        session.Disconnect();
        server.Wait();
        EXPECT_EQ(server.Failure(), "");
    }
}

// A refusal, a 227 with no numbers, one with 300 where a byte allows at most 255, and a reply that
// never reaches its last line. Each makes OpenPassiveData fail and gives up the control connection
// too, unlike a data connection that is merely refused.
TEST(FtpCtrlPassive, RefusedOrUnreadablePasvClosesTheControlConnection) {
    const char* replies[] = {
        "500 PASV not understood\r\n",
        "227 Entering Passive Mode\r\n",
        "227 Entering Passive Mode (127,0,0,1,300,1)\r\n",
        "227-cut before the last line\r\n",
    };
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        FakeFtpServer server("127.0.0.32");
        Script script;
        script.Login().Reply("PASV", reply);
        // Only the cut reply contains a hyphen. The server has to close there, or the client would
        // wait for the last line until its receive limit.
        if (std::strchr(reply, '-') != nullptr) script.CloseControl();
        server.Play(script.ExpectClose());
        CFtpCtrl session;
        ASSERT_TRUE(ConnectTo(session, server));
        EXPECT_FALSE(session.OpenPassiveData());
        EXPECT_EQ(session.m_ctrlSocket, kNoSocket);
        EXPECT_EQ(session.m_dataSocket, kNoSocket);
        EXPECT_FALSE(session.SendCommand("PASV\r\n"));
        EXPECT_FALSE(session.OpenPassiveData());
        server.Wait();
        EXPECT_EQ(server.Failure(), "");
        // USER, PASS and one PASV: the two later attempts sent nothing.
        EXPECT_EQ(server.Lines(0).size(), 3u);
    }
}

// The first PASV is answered properly but names a port where nothing listens. The control dialogue
// is still in step after that, so the session stays logged in and a second PASV on the same
// connection succeeds.
TEST(FtpCtrlPassive, RefusedDataConnectionKeepsTheControlConnection) {
    FakeFtpServer server("127.0.0.33");
    server.Play(Script().Login().PasvNoListener().Pasv().AcceptData().ExpectClose());
    CFtpCtrl session;
    ASSERT_TRUE(ConnectTo(session, server));
    EXPECT_FALSE(session.OpenPassiveData());
    EXPECT_EQ(session.m_dataSocket, kNoSocket);
    EXPECT_NE(session.m_ctrlSocket, kNoSocket);
    EXPECT_TRUE(session.OpenPassiveData());
    session.Disconnect();
    server.Wait();
    EXPECT_EQ(server.Failure(), "");
}

// Two data connections are opened in a row with no close between them. OpenPassiveData has to drop
// the old one before it sends PASV: if it sent first and waited for the reply, client and server
// would each be waiting for the other.
TEST(FtpCtrlPassive, NewDataConnectionClosesTheOldOneFirst) {
    FakeFtpServer::Options options;
    options.readWaitMillis = 2000;
    FakeFtpServer server("127.0.0.34", 0, options);
    // The server waits for the first data connection to end before it reads
    // the second PASV.
    server.Play(
        Script().Login().Pasv().AcceptData().WaitDataClosed().Pasv().AcceptData().ExpectClose());
    CFtpCtrl session;
    ASSERT_TRUE(ConnectTo(session, server));
    ASSERT_TRUE(session.OpenPassiveData());
    ASSERT_TRUE(session.OpenPassiveData());
    session.Disconnect();
    server.Wait();
    EXPECT_EQ(server.Failure(), "");
}

// The system hands out the lowest free descriptor number, so a file opened after Disconnect tends
// to reuse one of the session's. If the session still remembered the old number, the second
// Disconnect or the destructor would close that file.
TEST(FtpCtrlDisconnect, TwiceAndThenDestructionCloseNothingTwice) {
    FakeFtpServer server("127.0.0.35");
    server.Play(Script().Login().Pasv().AcceptData().ExpectClose());
    int bystander = -1;
    {
        CFtpCtrl session;
        ASSERT_TRUE(ConnectTo(session, server));
        ASSERT_TRUE(session.OpenPassiveData());
        session.Disconnect();
        EXPECT_EQ(session.m_ctrlSocket, kNoSocket);
        EXPECT_EQ(session.m_dataSocket, kNoSocket);
        // Likely to get a number the session just released: a second close
        // by the session would take it away.
        bystander = open("/dev/null", O_RDONLY);
        ASSERT_GE(bystander, 0);
        session.Disconnect();
    }
    // F_GETFD fails with -1 on a closed descriptor, so any other result means the file survived
    // both the second Disconnect and the destructor.
    EXPECT_NE(fcntl(bystander, F_GETFD), -1);
    close(bystander);
    server.Wait();
    EXPECT_EQ(server.Failure(), "");
}

// The inner block ends the session without a Disconnect, with both connections open. Wait comes
// after the block, because the script finishes only when the destructor has closed the control
// connection.
TEST(FtpCtrlDisconnect, DestructionReleasesWhatIsHeld) {
    FakeFtpServer server("127.0.0.36");
    server.Play(Script().Login().Pasv().AcceptData().ExpectClose());
    {
        CFtpCtrl session;
        ASSERT_TRUE(ConnectTo(session, server));
        ASSERT_TRUE(session.OpenPassiveData());
    }
    server.Wait();
    EXPECT_EQ(server.Failure(), "") << "the destructor left the control connection open";
    // The destructor sends no QUIT: the record ends with PASV.
    EXPECT_EQ(server.Lines(0), (std::vector<std::string>{"USER aa", "PASS zq", "PASV"}));
}

// Every call must be harmless on a session that has never connected, including Disconnect and the
// destructor after it.
TEST(FtpCtrlDisconnect, FreshSessionHoldsNothing) {
    CFtpCtrl session;
    EXPECT_EQ(session.m_ctrlSocket, kNoSocket);
    EXPECT_EQ(session.m_dataSocket, kNoSocket);
    EXPECT_FALSE(session.SendCommand("NOOP\r\n"));
    char buffer[8] = "xxxxxxx";
    EXPECT_EQ(session.ReadReply(buffer, sizeof buffer), 0);
    // The buffer started with seven x's, so ReadReply must empty it even when there is no
    // connection to read from; a caller never sees old text as a reply.
    EXPECT_STREQ(buffer, "");
    EXPECT_FALSE(session.OpenPassiveData());
    session.Disconnect();
}

}  // namespace
}  // namespace tov
