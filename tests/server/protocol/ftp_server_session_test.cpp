/*
 * Drives one FTP control session line by line without a socket and checks the outcome of each
 * line: the reply, the action asked of the caller, the data and the log text. A query needs a
 * login, then PASV confirmed through PassiveOpened, then RETR, and a transfer uses up the passive
 * connection. A session built with a store answers RETR at once, while one built without asks for
 * a lookup and replies when LookupEnded is called. The tests play the caller's part throughout,
 * calling PassiveOpened, LookupEnded and Secured where real connections or a directory would be
 * involved.
 */
#include "server/protocol/ftp_server_session.h"

#include <gtest/gtest.h>

#include "server/records/demo_directory.h"
#include "server/records/record_csv.h"
#include "server/store/directory_open.h"
#include "tests/server/support/server_test_support.h"

namespace tov::server {
namespace {

using Action = CommandOutcome::Action;
using test::DecodeResponse;
using test::IdKeyQuery;
using test::NameQuery;
using test::RetrArgument;

class FtpServerSessionTest : public ::testing::Test {
protected:
    // Each test gets a store filled with the demo records and a session whose key source returns
    // 0xC3 each time, which makes the key of a response predictable.
    void SetUp() override {
        store = OpenDirectory(test::TestDatabaseOfThisTest(), error);
        ASSERT_NE(store, nullptr) << error;
        ASSERT_TRUE(StoreRecords(*store, DemoRecords(), error)) << error;
        session =
            std::make_unique<FtpServerSession>(credentials, *store, [] { return uint8_t{0xC3}; });
    }
    // Drops the action, data and log of the outcome; for steps where the reply text alone matters.
    std::string Reply(const std::string& line) { return session->Handle(line).reply; }
    void LogIn() {
        ASSERT_EQ(Reply("USER aa"), "331 Password required\r\n");
        ASSERT_EQ(Reply("PASS zq"), "230 Logged in\r\n");
    }
    // PASV yields only the request to open a listener. The reply can be composed once the port is
    // known, which is why PassiveOpened returns it. The port is sent as two bytes, high one first:
    // 0x1234 becomes 18 and 52, as 18 * 256 + 52 = 4660.
    void OpenPassive() {
        ASSERT_EQ(session->Handle("PASV").action, Action::OpenPassive);
        const uint8_t address[4] = {127, 0, 6, 9};
        ASSERT_EQ(session->PassiveOpened(address, 0x1234),
                  "227 Entering Passive Mode (127,0,6,9,18,52)\r\n");
    }

    Credentials credentials;
    std::string error;
    // Declared before the session, which works on this store by reference, so that the session is
    // destroyed first.
    std::unique_ptr<DirectoryConnection> store;
    std::unique_ptr<FtpServerSession> session;
};

struct DialogueCase {
    const char* line;
    const char* reply;
    Action action;
};

TEST_F(FtpServerSessionTest, AnswersTheCommandsOfOrdinaryClients) {
    EXPECT_EQ(FtpServerSession::Greeting().substr(0, 4), "220 ");
    // One session runs through these rows in order, so each depends on the state left by those
    // above: PWD gets 530 before the login and 257 after it. A RETR without an argument is refused
    // as such, but "RETR abc" gets 425, so the missing passive connection is noticed before the
    // argument is decoded.
    const DialogueCase before[] = {
        {"PASV", "530 Log in with USER and PASS first\r\n", Action::Reply},
        {"RETR x", "530 Log in with USER and PASS first\r\n", Action::Reply},
        {"PWD", "530 Log in with USER and PASS first\r\n", Action::Reply},
        {"PASS zq", "503 Send USER first\r\n", Action::Reply},
        {"SYST", "215 UNIX Type: L8\r\n", Action::Reply},
        {"FEAT", "211-Features:\r\n PASV\r\n211 End\r\n", Action::Reply},
        {"noop", "200 OK\r\n", Action::Reply},
        {"", "500 Empty command\r\n", Action::Reply},
        {"LIST", "502 Command not implemented\r\n", Action::Reply},
        {"USER aa", "331 Password required\r\n", Action::Reply},
        {"PASS zq", "230 Logged in\r\n", Action::Reply},
        {"PWD", "257 \"/\" is the current directory\r\n", Action::Reply},
        {"TYPE I", "200 Type set to I\r\n", Action::Reply},
        {"type a", "200 Type set to A\r\n", Action::Reply},
        {"TYPE E", "504 Type not supported\r\n", Action::Reply},
        {"RETR", "501 RETR needs an argument\r\n", Action::Reply},
        {"RETR abc", "425 Use PASV first\r\n", Action::Reply},
        {"STOR x", "502 Command not implemented\r\n", Action::Reply},
        {"QUIT", "221 Goodbye\r\n", Action::Close},
    };
    for (const DialogueCase& c : before) {
        const CommandOutcome outcome = session->Handle(c.line);
        EXPECT_EQ(outcome.reply, c.reply) << c.line;
        EXPECT_EQ(outcome.action, c.action) << c.line;
    }
}

TEST_F(FtpServerSessionTest, ChecksBothCredentials) {
    struct LoginCase {
        const char* user;
        const char* password;
        const char* reply;
        CommandOutcome::Login login;
    };
    using Login = CommandOutcome::Login;
    // A wrong user and a wrong password get the same reply, so a client cannot tell which was
    // wrong. The trailing space in "PASS zq " counts as part of the password. Without USER the
    // PASS is no login at all: it gets 503 and counts as neither failed nor succeeded.
    const LoginCase cases[] = {
        {"USER aa", "PASS zz", "530 Login incorrect\r\n", Login::Failed},
        {"USER ab", "PASS zq", "530 Login incorrect\r\n", Login::Failed},
        {"USER aa", "PASS zq", "230 Logged in\r\n", Login::Succeeded},
        {"USER", "PASS", "530 Login incorrect\r\n", Login::Failed},
        {"USER aa", "PASS zq ", "530 Login incorrect\r\n", Login::Failed},
        {"NOOP", "PASS zq", "503 Send USER first\r\n", Login::None},
    };
    for (const LoginCase& c : cases) {
        // A new session for each case, so that no login and no count of failures carries over to
        // the next.
        FtpServerSession fresh(credentials, *store);
        fresh.Handle(c.user);
        EXPECT_TRUE(FtpServerSession::IsLoginAttempt(c.password)) << c.password;
        const CommandOutcome outcome = fresh.Handle(c.password);
        EXPECT_EQ(outcome.reply, c.reply) << c.user << " / " << c.password;
        EXPECT_EQ(outcome.login, c.login) << c.user << " / " << c.password;
        EXPECT_EQ(outcome.log.find("zq"), std::string::npos) << "the log holds a password";
    }
    // The command word is matched whole and without regard to case: "pass zq" is a login attempt,
    // "PASSWORD" and "PAS" are not. The expected value is true for that one line only.
    for (const char* line : {"pass zq", "PASSWORD", "USER aa", "PAS", ""}) {
        EXPECT_EQ(FtpServerSession::IsLoginAttempt(line), std::string(line) == "pass zq") << line;
    }
}

TEST_F(FtpServerSessionTest, ClosesAfterRepeatedFailedLogins) {
    // Runs kMaxFailedLogins - 1 times, each failure still answered with the session open; the
    // attempt after the loop reaches the limit and must close it.
    for (int i = 1; i < kMaxFailedLogins; ++i) {
        session->Handle("USER aa");
        EXPECT_EQ(session->Handle("PASS no").action, Action::Reply);
    }
    session->Handle("USER aa");
    EXPECT_EQ(session->Handle("PASS no").action, Action::Close);
}

TEST_F(FtpServerSessionTest, AnswersAQueryWithAResponseScrambledUnderItsOwnKey) {
    LogIn();
    OpenPassive();
    const CommandOutcome outcome =
        session->Handle("RETR " + RetrArgument(QK_PRIMARY, NameQuery("lab"), 40, 20, 0x11));
    ASSERT_EQ(outcome.action, Action::Transfer);
    EXPECT_EQ(outcome.reply.substr(0, 4), "150 ");
    EXPECT_EQ(outcome.closing, "226 Transfer complete\r\n");
    ASSERT_EQ(outcome.data.size(), kQueryHeaderSize + 5 * kWireRecordSize);
    EXPECT_EQ(outcome.data[13], 0xC3) << "the response travels under the server's key";

    const test::DecodedResponse response = DecodeResponse(outcome.data);
    // Total is the size of the whole group, Count the number of records in this response; a client
    // needs both to page through a listing.
    EXPECT_EQ(response.header.Total, 45);
    EXPECT_EQ(response.header.Count, 5u);
    EXPECT_EQ(response.header.Start, 40);
    // The kind sits in the upper 16 bits of the command word.
    EXPECT_EQ(response.header.Command, QK_PRIMARY << 16);
    ASSERT_EQ(response.records.size(), 5u);
    EXPECT_EQ(TOV_TEXT(response.records[0].Id24), "lab-41");
    EXPECT_EQ(TOV_TEXT(response.records[4].Address), "10.20.0.45");

    // The data connection served that transfer; the next query needs PASV again.
    EXPECT_EQ(Reply("RETR " + RetrArgument(QK_PRIMARY, NameQuery("lab"), 0, 20)),
              "425 Use PASV first\r\n");
}

TEST_F(FtpServerSessionTest, AnswersTheDemoLookups) {
    struct LookupCase {
        uint32_t kind;
        int32_t total;
        const char* id;
        const char* key;
        const char* address;
    };
    // The session searches just the kind asked for: vault-2 is not found as primary although a
    // secondary record exists. Trying the other kind is left to the client.
    const LookupCase cases[] = {
        {QK_PRIMARY, 1, "gw-01", "alpha", "192.0.2.10"},
        {QK_SECONDARY, 1, "gw-01", "alpha", "198.51.100.10"},
        {QK_PRIMARY, 0, "vault-2", "beta", nullptr},
        {QK_SECONDARY, 1, "vault-2", "beta", "198.51.100.20"},
        {QK_PRIMARY, 0, "gw-01", "beta", nullptr},
    };
    LogIn();
    for (const LookupCase& c : cases) {
        // Needed on every round, since the transfer of the round before used up the passive
        // connection.
        OpenPassive();
        const CommandOutcome outcome =
            session->Handle("RETR " + RetrArgument(c.kind, IdKeyQuery(c.id, c.key), 0, 1));
        ASSERT_EQ(outcome.action, Action::Transfer) << c.id;
        const test::DecodedResponse response = DecodeResponse(outcome.data);
        EXPECT_EQ(response.header.Total, c.total) << c.id;
        // Nothing found is still a transfer, with a total of 0 and no records, and not an error
        // reply.
        ASSERT_EQ(response.records.size(), c.address ? 1u : 0u) << c.id;
        if (c.address) EXPECT_EQ(TOV_TEXT(response.records[0].Address), c.address);
    }
}

TEST_F(FtpServerSessionTest, AnswersTheCountItCanAndNoMore) {
    LogIn();
    struct CountCase {
        int32_t start;
        int32_t max;
        uint32_t count;
    };
    // A maximum of zero or below gives no records, a start of 45 lies just past the last one, and
    // a maximum of 100000 is cut to the 45 that exist. The total stays 45 in each case, and with a
    // count of 0 the response is the header alone.
    const CountCase cases[] = {{0, 0, 0}, {0, -5, 0}, {45, 20, 0}, {0, 100000, 45}};
    for (const CountCase& c : cases) {
        OpenPassive();
        const CommandOutcome outcome =
            session->Handle("RETR " + RetrArgument(QK_PRIMARY, NameQuery("lab"), c.start, c.max));
        ASSERT_EQ(outcome.action, Action::Transfer);
        const test::DecodedResponse response = DecodeResponse(outcome.data);
        EXPECT_EQ(response.header.Total, 45);
        EXPECT_EQ(response.header.Count, c.count) << c.start << " " << c.max;
        EXPECT_EQ(outcome.data.size(), kQueryHeaderSize + c.count * kWireRecordSize);
    }
}

// Replaces one character by another that is also valid base64 and keeps the length, so the request
// still decodes and has to be caught by the checks on its content. Four characters carry three
// bytes: position 0 changes byte 0, and position 28 changes byte 28 / 4 * 3 = 21.
std::string Scrambled(std::string argument, size_t at) {
    argument[at] = argument[at] == 'A' ? 'B' : 'A';
    return argument;
}

TEST_F(FtpServerSessionTest, RefusesHostileRequestsWithA5xxAndALogLine) {
    const std::string good = RetrArgument(QK_PRIMARY, NameQuery("lab"), 0, 20);
    // A request of another kind, built whole so that only the kind is wrong.
    const std::string otherKind = RetrArgument(0x0777, NameQuery("lab"), 0, 20);
    const std::string negativeStart = RetrArgument(QK_PRIMARY, NameQuery("lab"), -1, 20);
    struct HostileCase {
        const char* what;
        std::string argument;
        const char* logPart;
    };
    // A valid request has 848 characters. Cutting to 844 or adding 4 keeps a multiple of four, so
    // these two can be refused for their length alone. The row with padding inside swaps a single
    // character and so keeps the length, which leaves the misplaced sign as its only fault.
    const HostileCase cases[] = {
        {"not base64", std::string(848, '!'), "not base64"},
        {"too short", good.substr(0, 844), "844 characters"},
        {"too long", good + "AAAA", "852 characters"},
        {"padding inside", good.substr(0, 100) + "=" + good.substr(101), "not base64"},
        {"header damaged", Scrambled(good, 0), "malformed"},
        {"body length damaged", Scrambled(good, 28), "malformed"},
        {"unknown kind", otherKind, "kind"},
        {"negative start", negativeStart, "negative start"},
        {"binary junk", std::string(848, '\xff'), "not base64"},
    };
    LogIn();
    // Opened once for all the cases: a refused request must not use up the passive connection, or
    // the next one would get 425.
    OpenPassive();
    for (const HostileCase& c : cases) {
        const CommandOutcome outcome = session->Handle("RETR " + c.argument);
        EXPECT_EQ(outcome.action, Action::Reply) << c.what;
        // The exact code may differ from case to case, so only the class of permanent errors is
        // checked; the log text tells the cases apart.
        EXPECT_EQ(outcome.reply.substr(0, 1), "5") << c.what;
        EXPECT_NE(outcome.log.find(c.logPart), std::string::npos) << c.what << ": " << outcome.log;
    }
    // None of that closed the passive listener or the session.
    EXPECT_EQ(session->Handle("RETR " + good).action, Action::Transfer);
}

// Without a directory of its own, a RETR asks for the lookup and the reply
// waits for its end: the records found, or 451 when the directory failed
// or gave no answer in time.
TEST_F(FtpServerSessionTest, AsksForTheLookupAndRepliesOnceItEnds) {
    // Replaces the fixture's session by one that is given no store. The store itself stays in use,
    // as the test runs the lookup on it.
    session = std::make_unique<FtpServerSession>(credentials, [] { return uint8_t{0xC3}; });
    LogIn();
    OpenPassive();
    const std::string retr = "RETR " + RetrArgument(QK_PRIMARY, IdKeyQuery("gw-01", "alpha"), 0, 1);
    CommandOutcome asked = session->Handle(retr);
    ASSERT_EQ(asked.action, Action::Lookup);
    EXPECT_EQ(asked.lookup.kind, QK_PRIMARY);
    EXPECT_EQ(asked.lookup.maxCount, 1);
    // Nothing may be sent yet, because whether 150 or 451 is right depends on how the lookup ends.
    EXPECT_TRUE(asked.reply.empty());

    DirectoryPage page;
    // Does the directory's part, using the kind, query and flags exactly as the session handed
    // them out.
    ASSERT_TRUE(store->FindPage(asked.lookup.kind, asked.lookup.query, asked.lookup.flags, 0, 1,
                                page, error))
        << error;
    const CommandOutcome found = session->LookupEnded(true, page, "");
    EXPECT_EQ(found.action, Action::Transfer);
    EXPECT_EQ(found.reply, "150 Sending 1 of 1 records\r\n");
    EXPECT_EQ(found.exchange.outcome, ExchangeOutcome::Ok);

    // The transfer above used up the first passive connection.
    OpenPassive();
    asked = session->Handle(retr);
    ASSERT_EQ(asked.action, Action::Lookup);
    // The client learns only that the directory is unavailable; the reason goes to the log.
    const CommandOutcome failed = session->LookupEnded(false, {}, "no answer within 3000 ms");
    EXPECT_EQ(failed.action, Action::Reply);
    EXPECT_EQ(failed.reply, "451 Directory unavailable\r\n");
    EXPECT_EQ(failed.exchange.outcome, ExchangeOutcome::ServerFault);
    EXPECT_NE(failed.log.find("no answer within 3000 ms"), std::string::npos) << failed.log;
    // A request that cannot be read is refused at once, with no lookup.
    EXPECT_EQ(session->Handle("RETR abc").reply, "501 Not a valid query request\r\n");
}

// A dialogue under a TLS policy, line by line: "TLS" stands for the
// handshake the socket side runs once AUTH TLS asked for it.
struct TlsStep {
    const char* line;
    const char* code;  // the reply's first three characters
};

struct TlsDialogue {
    const char* name;
    TlsPolicy policy;
    std::vector<TlsStep> steps;
};

TEST_F(FtpServerSessionTest, OffersTlsAndKeepsTheLoginAndTheDataBehindIt) {
    // The first flag offers TLS, the second lets a client log in without it. A default policy
    // offers none, and AUTH is then an unknown command.
    const TlsPolicy required{true, false};
    const TlsPolicy optional{true, true};
    // PASV with an empty code means that a listener is asked for and no reply exists yet. In the
    // dialogue on clear data, PASV gets 521 until PROT P succeeds, and PROT P gets 503 until PBSZ
    // was sent. PROT C is refused even after PROT P, and the PASV that follows still works, so the
    // refusal leaves the protection in place.
    const TlsDialogue dialogues[] = {
        {"a plain login is refused, and counted, before AUTH TLS",
         required,
         {{"USER aa", "530"}, {"PASS zq", "503"}, {"PBSZ 0", "503"}, {"PROT P", "503"}}},
        {"the whole protected dialogue",
         required,
         {{"AUTH TLS", "234"},
          {"TLS", ""},
          {"USER aa", "331"},
          {"PASS zq", "230"},
          {"PBSZ 0", "200"},
          {"PROT P", "200"},
          {"PASV", ""}}},
        {"PBSZ and PROT before the login, as some clients send them",
         required,
         {{"AUTH tls", "234"},
          {"TLS", ""},
          {"PBSZ 0", "200"},
          {"PROT P", "200"},
          {"USER aa", "331"},
          {"PASS zq", "230"},
          {"PASV", ""}}},
        {"no data connection in clear once secured",
         required,
         {{"AUTH TLS", "234"},
          {"TLS", ""},
          {"USER aa", "331"},
          {"PASS zq", "230"},
          {"PASV", "521"},
          {"PROT P", "503"},
          {"PBSZ 0", "200"},
          {"PROT C", "534"},
          {"PROT S", "536"},
          {"PROT X", "504"},
          {"PASV", "521"},
          {"PROT P", "200"},
          {"PROT C", "534"},
          {"PASV", ""}}},
        {"AUTH other than TLS, and AUTH TLS twice",
         required,
         {{"AUTH SSL", "504"}, {"AUTH TLS", "234"}, {"TLS", ""}, {"AUTH TLS", "503"}}},
        {"optional: a plain login and plain data still work",
         optional,
         {{"USER aa", "331"}, {"PASS zq", "230"}, {"AUTH TLS", "503"}, {"PASV", ""}}},
        {"optional: a login begun in clear is not moved under TLS",
         optional,
         {{"USER aa", "331"}, {"AUTH TLS", "503"}}},
        {"no TLS offered: AUTH is not known",
         TlsPolicy{},
         {{"AUTH TLS", "502"}, {"PBSZ 0", "502"}, {"USER aa", "331"}}},
    };
    for (const TlsDialogue& dialogue : dialogues) {
        SCOPED_TRACE(dialogue.name);
        // Every dialogue starts on a session of its own, with the policy set before the first
        // line.
        FtpServerSession tls(credentials, *store);
        tls.OfferTls(dialogue.policy);
        for (const TlsStep& step : dialogue.steps) {
            SCOPED_TRACE(step.line);
            if (std::string(step.line) == "TLS") {
                // Tells the session that the handshake is done; it cannot notice this itself, as
                // it sees only command lines.
                tls.Secured();
                continue;
            }
            const CommandOutcome outcome = tls.Handle(step.line);
            if (std::string(step.line) == "PASV" && step.code[0] == '\0') {
                EXPECT_EQ(outcome.action, Action::OpenPassive);
                continue;
            }
            EXPECT_EQ(outcome.reply.substr(0, 3), step.code) << outcome.reply;
            // The request to start TLS must come with the 234 reply and with no other, since the
            // client begins its handshake as soon as it reads that code.
            const bool startsTls = std::string(step.code) == "234";
            EXPECT_EQ(outcome.action == Action::StartTls, startsTls);
            // rfind with position 0 tests for a prefix. The flag must be set for exactly this
            // refusal, so that a login refused for lack of TLS is told apart from "530 Login
            // incorrect".
            EXPECT_EQ(outcome.plainLoginRefused,
                      outcome.reply.rfind("530 Log in over TLS", 0) == 0);
        }
    }
}

TEST_F(FtpServerSessionTest, ListsTheTlsFeaturesOnlyWhenOffered) {
    EXPECT_EQ(Reply("FEAT").find("AUTH TLS"), std::string::npos);
    // Offered to the running session, so the same FEAT command gives a different list before and
    // after.
    session->OfferTls({true, false});
    EXPECT_EQ(Reply("FEAT"),
              "211-Features:\r\n AUTH TLS\r\n PBSZ\r\n PROT\r\n PASV\r\n211 End\r\n");
}

}  // namespace
}  // namespace tov::server
