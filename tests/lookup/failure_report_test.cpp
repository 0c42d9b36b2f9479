// The reasons the layers report through the session observer, one case per
// way a lookup can fail, each against a scripted fake server; and what the
// observer sees of a lookup that succeeds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lookup/lookup_runner.h"
#include "query/query_formats.h"
#include "session/session_observer.h"
#include "tests/support/directory_responder.h"
#include "tests/support/fake_ftp_server.h"
#include "tests/support/refusing_port.h"

namespace tov {
namespace {

using tov::test::FakeFtpServer;
using tov::test::Script;

// Holds copies of what was reported, so tests can inspect it after the lookup has returned and the
// server has stopped.
struct Seen {
    std::vector<std::string> sent;
    std::vector<std::string> received;
    std::vector<SessionStep> steps;
    std::vector<SessionFailure> failures;
    // Runs parallel to failures: entry i is the reply text of failures[i]. The text is copied
    // during the callback, so checks on it do not depend on how long the reply pointer stays
    // valid.
    std::vector<std::string> failureReplies;
};

// Registers itself as the session observer for exactly its own lifetime. The destructor sets null
// instead of restoring an earlier observer, so two of these must not overlap. Copying is deleted
// because the registration refers to this one object's address.
class RecordingObserver : public SessionObserver {
public:
    RecordingObserver() { SetSessionObserver(this); }
    ~RecordingObserver() override { SetSessionObserver(nullptr); }
    RecordingObserver(const RecordingObserver&) = delete;
    RecordingObserver& operator=(const RecordingObserver&) = delete;

    void LineSent(const char* line) override { seen.sent.emplace_back(line); }
    void LineReceived(const char* line) override { seen.received.emplace_back(line); }
    // Only the order of the steps is kept; the two numbers that come with each step are dropped.
    void StepDone(SessionStep step, int32_t, int32_t) override { seen.steps.push_back(step); }
    void StepFailed(const SessionFailure& failure) override {
        seen.failures.push_back(failure);
        // A failure without a reply still adds an empty string, which keeps both vectors at the
        // same length and the indexes matching.
        seen.failureReplies.emplace_back(failure.reply != nullptr ? failure.reply : "");
    }
    Seen seen;
};

// Each call returns a new directory holding one primary record, so an exchange scripted on one
// directory cannot affect another case.
std::shared_ptr<tov::test::DirectoryResponder> Directory() {
    auto directory = std::make_shared<tov::test::DirectoryResponder>();
    directory->SetHeld(QK_PRIMARY, 1);
    return directory;
}

struct FailureCase {
    const char* what;
    Script script;
    FailedStep step;
    FailureCause cause;
    // Searched for as a substring. An empty string is found in any text, so rows with "" accept
    // whatever reply was reported.
    const char* replyPart;  // in the reported reply ("" for none)
};

// Runs one address lookup with fixed credentials and search values. The address found is
// discarded: callers look at the result code and at what the observer recorded.
int Lookup(const char* server, int port) {
    char address[25] = {};
    return RunAddressLookup({server, port, "aa", "zq"}, "id", "key", address);
}

TEST(FailureReport, NamesTheStepAndCauseOfEachFailure) {
    // The response header will announce one record while none follows, so this exchange breaks off
    // after its header. The refused one below answers RETR with 550 and sends no response at all.
    auto cutDirectory = Directory();
    tov::test::ExchangeScript cut;
    cut.sent = 0;
    cut.announced = 1;
    cutDirectory->SetExchange(0, cut);
    auto refusedQuery = Directory();
    tov::test::ExchangeScript refused;
    refused.retrReply = 550;
    refusedQuery->SetExchange(0, refused);

    FailureCase cases[] = {
        {"closed before the greeting", Script().CloseControl(), FailedStep::Greeting,
         FailureCause::Closed, ""},
        {"USER refused", Script().Send("220 hi\r\n").Reply("USER", "530 no such user\r\n"),
         FailedStep::User, FailureCause::Rejected, "530 no such user"},
        {"PASS refused",
         Script().Send("220 hi\r\n").Reply("USER", "331 go on\r\n").Reply("PASS", "530 wrong\r\n"),
         FailedStep::Password, FailureCause::Rejected, "530 wrong"},
        {"closed after USER", Script().Send("220 hi\r\n").Expect("USER").CloseControl(),
         FailedStep::User, FailureCause::Closed, ""},
        {"PASV refused", Script().Login().Reply("PASV", "502 not here\r\n"), FailedStep::Passive,
         FailureCause::Rejected, "502 not here"},
        {"PASV reply unusable", Script().Login().Reply("PASV", "227 somewhere\r\n"),
         FailedStep::Passive, FailureCause::Unusable, "227 somewhere"},
        {"data connection refused", Script().Login().PasvNoListener(), FailedStep::DataConnection,
         FailureCause::Refused, ""},
        {"RETR refused", Script().Serve(refusedQuery), FailedStep::Query, FailureCause::Rejected,
         "550"},
        {"transfer cut", Script().Serve(cutDirectory), FailedStep::Transfer, FailureCause::Closed,
         ""},
    };
    for (FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Port 0 lets the system choose a free port, which is why the lookup asks the server for
        // it. Each case gets its own server.
        FakeFtpServer server("127.0.0.1", 0);
        ASSERT_TRUE(server.Listening());
        // The script is played on every connection, so a lookup that connects more than once meets
        // the same failure again.
        server.Play(c.script, FakeFtpServer::kEveryConnection);
        RecordingObserver observer;
        const int result = Lookup("127.0.0.1", server.Port());
        server.Stop();
        EXPECT_NE(result, TOV_RESULT_OK);
        // Must be an ASSERT: the checks below read element 0, which an empty vector does not have.
        ASSERT_FALSE(observer.seen.failures.empty());
        // The first failure is the cause; later ones follow from it.
        EXPECT_EQ(observer.seen.failures[0].step, c.step);
        EXPECT_EQ(observer.seen.failures[0].cause, c.cause);
        EXPECT_NE(observer.seen.failureReplies[0].find(c.replyPart), std::string::npos)
            << observer.seen.failureReplies[0];
    }
}

TEST(FailureReport, ACutTransferSaysHowFarItCame) {
    auto directory = Directory();
    directory->SetHeld(QK_PRIMARY, 3);
    tov::test::ExchangeScript cut;
    // With three records held, the header announces 3 but only 1 is sent. The failure must report
    // those two numbers, 3 announced and 1 received.
    cut.sent = 1;
    cut.announced = 3;
    directory->SetExchange(0, cut);
    FakeFtpServer server("127.0.0.1", 0);
    server.Play(Script().Serve(directory), FakeFtpServer::kEveryConnection);
    RecordingObserver observer;
    // Discards the entries, since this test looks only at the failure report.
    struct Sink : GroupEntrySink {
        void Begin() override {}
        void Accept(const GroupEntry&) override {}
    } sink;
    EXPECT_EQ(RunGroupListing({"127.0.0.1", server.Port(), "aa", "zq"}, "n", sink),
              TOV_RESULT_FAILED);
    server.Stop();
    ASSERT_FALSE(observer.seen.failures.empty());
    const SessionFailure& failure = observer.seen.failures[0];
    EXPECT_EQ(failure.step, FailedStep::Transfer);
    EXPECT_TRUE(failure.headerReceived);
    EXPECT_EQ(failure.announced, 3u);
    EXPECT_EQ(failure.received, 1u);
}

TEST(FailureReport, ARefusedConnection) {
    tov::test::RefusingPort port;
    ASSERT_TRUE(port.ok);
    RecordingObserver observer;
    // The port is stored in network byte order, while Lookup takes a host number.
    EXPECT_EQ(Lookup("127.0.0.1", ntohs(port.address.sin_port)), TOV_RESULT_NO_SESSION);
    // Exactly one failure is expected: without a connection there is no later step that could
    // report another.
    ASSERT_EQ(observer.seen.failures.size(), 1u);
    EXPECT_EQ(observer.seen.failures[0].step, FailedStep::ControlConnection);
    EXPECT_EQ(observer.seen.failures[0].cause, FailureCause::Refused);
}

// A listener whose backlog is full takes no further connection: the
// attempt waits out its 5 seconds.
TEST(FailureReport, NoConnectionWithinTheWait) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    // The bind above used port 0, so the chosen port is known only after this call. It overwrites
    // address, which the fillers and the lookup then use.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::vector<int> fillers;
    // Fill the backlog: connections that complete without being accepted.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because a connect to a full backlog would otherwise hold up the test
        // itself. The result of connect is ignored, as an attempt still in progress is expected
        // here.
        const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(filler);
    }
    // Gives the fillers' handshakes time to finish, so that the backlog is taken before the lookup
    // tries to connect.
    usleep(100 * 1000);
    RecordingObserver observer;
    EXPECT_EQ(Lookup("127.0.0.1", ntohs(address.sin_port)), TOV_RESULT_NO_SESSION);
    // The descriptors are closed ahead of the assertions below, since a failing ASSERT returns
    // from the test at once.
    for (const int filler : fillers) close(filler);
    close(listener);
    ASSERT_EQ(observer.seen.failures.size(), 1u);
    EXPECT_EQ(observer.seen.failures[0].step, FailedStep::ControlConnection);
    EXPECT_EQ(observer.seen.failures[0].cause, FailureCause::TimedOut);
}

TEST(FailureReport, NoGreetingWithinTenSeconds) {
    FakeFtpServer server("127.0.0.1", 0);
    // The silence lasts 12 seconds, two more than the wait for the greeting, so the client's
    // timeout ends the wait and not the end of the script. The connection itself succeeds, hence
    // the step is Greeting and not ControlConnection.
    server.Play(Script().Silence(12000));
    RecordingObserver observer;
    EXPECT_EQ(Lookup("127.0.0.1", server.Port()), TOV_RESULT_NO_SESSION);
    server.Stop();
    ASSERT_EQ(observer.seen.failures.size(), 1u);
    EXPECT_EQ(observer.seen.failures[0].step, FailedStep::Greeting);
    EXPECT_EQ(observer.seen.failures[0].cause, FailureCause::TimedOut);
}

TEST(FailureReport, ASuccessfulLookupShowsBothDirectionsWithThePasswordMasked) {
    FakeFtpServer server("127.0.0.1", 0);
    server.Play(Script().Serve(Directory()), FakeFtpServer::kEveryConnection);
    RecordingObserver observer;
    EXPECT_EQ(Lookup("127.0.0.1", server.Port()), TOV_RESULT_OK);
    server.Stop();
    const Seen& seen = observer.seen;
    EXPECT_TRUE(seen.failures.empty());
    // Guards the indexes 0 to 3 used below. It is a lower bound, so further commands after RETR
    // are allowed.
    ASSERT_GE(seen.sent.size(), 4u);
    EXPECT_EQ(seen.sent[0], "USER aa\r\n");
    EXPECT_EQ(seen.sent[1], "PASS ****\r\n");
    EXPECT_EQ(seen.sent[2], "PASV\r\n");
    // rfind with position 0 matches only at the start of the line, so this tests the prefix and
    // leaves the argument open.
    EXPECT_EQ(seen.sent[3].rfind("RETR ", 0), 0u);
    // Checks every line sent, not just PASS, for the password that Lookup passes in.
    for (const std::string& line : seen.sent) EXPECT_EQ(line.find("zq"), std::string::npos);
    ASSERT_FALSE(seen.received.empty());
    EXPECT_EQ(seen.received[0].rfind("220 ", 0), 0u);
    const std::vector<SessionStep> steps = {
        SessionStep::ControlConnected, SessionStep::LoggedIn, SessionStep::DataConnected,
        SessionStep::TransferStarted, SessionStep::ExchangeDone};
    // Compares the whole sequence, so a missing, repeated or reordered step fails the test.
    EXPECT_EQ(seen.steps, steps);
}

}  // namespace
}  // namespace tov
