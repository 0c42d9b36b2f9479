// TOVGetLastFailure through the exports: the reason and text of each way a
// call can fail, each against a scripted server on port 21 of its own
// loopback address; what a success leaves; that the text is cut to the
// caller's buffer, never holds the password, and belongs to its thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lookup_test_support.h"
#include "settings_fixture.h"

namespace tov::test {
namespace {

using tov::test::FakeFtpServer;
using tov::test::Script;

// Reads the failure of the calling thread, so it has to run in the thread that made the call.
// Reading clears nothing: the tests ask for the same failure several times.
std::string LastText() {
    char text[256];
    TOVGetLastFailure(text, sizeof text);
    return text;
}

// Id and key are both given, so what can fail is the server address, the settings or the exchange,
// not a missing search value.
int Address(const std::string& server) {
    char address[25];
    return TOVGetAddress(server.c_str(), "id", "key", address);
}

// The capacity must not exceed the 4 entries of the local array. The count and total are thrown
// away, as only the result and the failure matter here.
int Bounded(const std::string& server, int capacity) {
    GroupEntry entries[4];
    int count = 0;
    int total = 0;
    return TOVGetGroupListBounded(server.c_str(), "n", entries, capacity, &count, &total);
}

struct ReasonCase {
    const char* what;
    std::optional<Script> script;  // played on port 21; none: nothing listens
    std::function<int(const std::string&)> call;
    int result;
    // Finer than the result: a refused connection, a foreign server and a refused login all return
    // TOV_RESULT_NO_SESSION, and only the reason tells them apart.
    int reason;
    const char* textPart;
};

// 150 is the FTP reply that opens a transfer; 451 in its place refuses the query. Both kinds get
// the same script, so the outcome does not depend on which one a lookup asks for first. Held(0)
// answers properly but finds nothing.
std::shared_ptr<tov::test::DirectoryResponder> Held(int count, int retrReply = 150) {
    auto directory = std::make_shared<tov::test::DirectoryResponder>();
    directory->SetHeld(QK_PRIMARY, count);
    ExchangeScript script;
    script.retrReply = retrReply;
    directory->SetKindExchange(QK_PRIMARY, script);
    directory->SetKindExchange(QK_SECONDARY, script);
    return directory;
}

class LastFailure : public SettingsFixture {};

TEST_F(LastFailure, NamesTheReasonOfEachFailure) {
    const auto address = [](const std::string& server) { return Address(server); };
    const ReasonCase cases[] = {
        {"nothing listens", std::nullopt, address, TOV_RESULT_NO_SESSION,
         TOV_FAILURE_CONNECTION_REFUSED, "connection refused by 127.41.9.1:21"},
        {"an SSH server", Script().Send("SSH-2.0-OpenSSH_9.2\r\n").Silence(15000), address,
         TOV_RESULT_NO_SESSION, TOV_FAILURE_NOT_FTP_SERVER,
         "not an FTP server: SSH-2.0-OpenSSH_9.2"},
        {"closed at once", Script().CloseControl(), address, TOV_RESULT_NO_SESSION,
         TOV_FAILURE_NO_GREETING, "without a greeting"},
        {"login refused",
         Script().Send("220 hi\r\n").Reply("USER", "331 go on\r\n").Reply("PASS", "530 no\r\n"),
         address, TOV_RESULT_NO_SESSION, TOV_FAILURE_LOGIN_REFUSED, "login refused (PASS): 530 no"},
        {"not found", Script().Serve(Held(0)), address, TOV_RESULT_FAILED, TOV_FAILURE_NOT_FOUND,
         "no matching record"},
        {"451 from the server", Script().Serve(Held(1, 451)), address, TOV_RESULT_FAILED,
         TOV_FAILURE_QUERY_REFUSED, "the query was refused: 451"},
        {"data port blocked", Script().Login().PasvNoListener(), address, TOV_RESULT_FAILED,
         TOV_FAILURE_DATA_CONNECTION, "passive port range must be reachable"},
        {"PASV refused", Script().Login().Reply("PASV", "502 not here\r\n"), address,
         TOV_RESULT_FAILED, TOV_FAILURE_PASSIVE_REFUSED, "PASV refused: 502 not here"},
        {"too many records for the array", Script().Serve(Held(3)),
         [](const std::string& server) { return Bounded(server, 2); }, TOV_RESULT_MORE_RECORDS,
         TOV_FAILURE_TOO_MANY_RECORDS, "more records"},
        {"neither id nor key", std::nullopt,
         [](const std::string& server) {
             // An empty id and a null key both count as not given.
             char found[25];
             return TOVGetAddress(server.c_str(), "", nullptr, found);
         },
         TOV_RESULT_FAILED, TOV_FAILURE_BAD_ARGUMENTS, "neither an id nor a key"},
        {"a host name", std::nullopt, [](const std::string&) { return Address("localhost"); },
         TOV_RESULT_NO_SESSION, TOV_FAILURE_BAD_ARGUMENTS, "host names are not looked up"},
    };
    int host = 1;
    for (const ReasonCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string server = LoopbackAddress(9, host++);
        std::optional<FakeFtpServer> fake;
        if (c.script) {
            FakeFtpServer::Options options;
            options.acceptWaitMillis = 1000;
            fake.emplace(server, 21, options);
            ASSERT_TRUE(fake->Listening()) << "binding port 21 on " << server;
            fake->Play(*c.script);
        }
        EXPECT_EQ(c.call(server), c.result);
        if (fake) fake->Stop();
        // A null buffer of size 0 asks for the reason alone.
        EXPECT_EQ(TOVGetLastFailure(nullptr, 0), c.reason);
        EXPECT_NE(LastText().find(c.textPart), std::string::npos) << LastText();
    }
}

// A refused setting is named, and a success clears the reason.
TEST_F(LastFailure, SettingsAndSuccess) {
    // Nothing listens at this address, yet the reason is the setting, not a refused connection:
    // settings are judged before connecting.
    setenv(kPipeliningEnvironmentVariable, "perhaps", 1);
    EXPECT_EQ(Address(LoopbackAddress(9, 30)), TOV_RESULT_NO_SESSION);
    EXPECT_EQ(TOVGetLastFailure(nullptr, 0), TOV_FAILURE_SETTINGS);
    EXPECT_NE(LastText().find("Pipelining"), std::string::npos) << LastText();
    unsetenv(kPipeliningEnvironmentVariable);

    WriteSettingsFile("LoginUser=bob\nLoginPassword=pw\n");
    EXPECT_EQ(Address(LoopbackAddress(9, 30)), TOV_RESULT_NO_SESSION);
    EXPECT_EQ(TOVGetLastFailure(nullptr, 0), TOV_FAILURE_SETTINGS);
    EXPECT_NE(LastText().find("no section [Settings]"), std::string::npos) << LastText();
    // Replaces the refused file with a valid empty section, without which the success below could
    // not happen.
    WriteSettingsFile("[Settings]\n");

    FakeDirectoryServer server(LoopbackAddress(9, 31));
    server.SetHeld(QK_PRIMARY, 1);
    TOV_START_OR_SKIP(server);
    EXPECT_EQ(Address(server.Address()), TOV_RESULT_OK);
    server.Stop();
    EXPECT_EQ(TOVGetLastFailure(nullptr, 0), TOV_FAILURE_NONE);
    EXPECT_EQ(LastText(), "");
}

// The text is cut to the buffer and always ends with a NUL; the password
// is masked where the server repeats it; another thread's failure is its own.
TEST_F(LastFailure, TextIsCutMaskedAndPerThread) {
    // Makes s3cret the password that the call sends, so the 530 reply repeats the real password
    // for the masking to find.
    setenv(kPasswordEnvironmentVariable, "s3cret", 1);
    const std::string server = LoopbackAddress(9, 40);
    FakeFtpServer fake(server, 21);
    ASSERT_TRUE(fake.Listening());
    fake.Play(Script()
                  .Send("220 hi\r\n")
                  .Reply("USER", "331 go on\r\n")
                  .Reply("PASS", "530 s3cret is wrong\r\n"));
    EXPECT_EQ(Address(server), TOV_RESULT_NO_SESSION);
    fake.Wait();
    EXPECT_EQ(LastText(), "login refused (PASS): 530 ****** is wrong");

    // Room for five characters and the NUL, so the text that starts with login refused is cut to
    // login. The x fill would expose a missing NUL.
    char small[6];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(TOVGetLastFailure(small, sizeof small), TOV_FAILURE_LOGIN_REFUSED);
    EXPECT_STREQ(small, "login");
    // Size 0 leaves no room even for the NUL, but the reason is still returned.
    EXPECT_EQ(TOVGetLastFailure(small, 0), TOV_FAILURE_LOGIN_REFUSED);

    int otherReason = -1;
    // Starts without a failure although the main thread has one, then fails for want of an id and
    // a key. The main thread must still see its refused login afterwards.
    std::thread other([&otherReason] {
        otherReason = TOVGetLastFailure(nullptr, 0);  // nothing called there yet
        char found[25];
        TOVGetAddress("127.41.9.41", nullptr, nullptr, found);
    });
    other.join();
    EXPECT_EQ(otherReason, TOV_FAILURE_NONE);
    EXPECT_EQ(TOVGetLastFailure(nullptr, 0), TOV_FAILURE_LOGIN_REFUSED);
}

}  // namespace
}  // namespace tov::test
