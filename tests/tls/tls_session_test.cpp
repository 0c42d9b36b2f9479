// The library's FTPS against the TLS fake server: the whole lookup with a
// verified chain, with a pin and pipelined; and every fault before the
// login ending the call with 1 and no USER or PASS ever reaching the
// server, with the failure report naming the fault.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "DllTovFtpCtrl.h"
#include "lookup/lookup_runner.h"
#include "session/session_observer.h"
#include "session/tls_pin.h"
#include "tests/tls/tls_fake_server.h"

namespace {

using tovtest::TlsFakeServer;
using tovtest::TlsScenario;

// The address the client connects to in these tests, and the one handed to make_certs.sh. Behind
// the relay the server itself listens on kBehindRelay, while the client still sees an address that
// fits the certificate.
constexpr const char* kAddress = "127.0.0.41";
constexpr const char* kBehindRelay = "127.0.0.42";
// Unusual enough that finding it in captured bytes cannot be chance.
constexpr const char* kPassword = "zq-very-secret";

// Registers itself for its own lifetime, so it must exist before the lookup starts, and only one
// can be in use at a time because the destructor sets the observer to null.
class FailureObserver : public tov::SessionObserver {
public:
    FailureObserver() { tov::SetSessionObserver(this); }
    ~FailureObserver() override { tov::SetSessionObserver(nullptr); }
    FailureObserver(const FailureObserver&) = delete;
    FailureObserver& operator=(const FailureObserver&) = delete;
    void LineSent(const char*) override {}
    void LineReceived(const char*) override {}
    void StepDone(tov::SessionStep, int32_t, int32_t) override {}
    void StepFailed(const tov::SessionFailure& failure) override {
        // Keeps the failure that came first, so that one reported later in the same call cannot
        // hide the cause.
        if (!first) first = failure;
    }
    std::optional<tov::SessionFailure> first;
};

class TlsSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The fake server's OpenSSL writes with write(): a client that walks
        // out of a handshake must not end the test process. The library's
        // own writes never raise SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tov-tls-XXXXXX";
        s_dir = mkdtemp(pattern);
        const std::string command =
            std::string("bash ") + TOV_TLS_TEST_DIR "/make_certs.sh " + s_dir + " " + kAddress;
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() { (void)std::system(("rm -rf " + s_dir).c_str()); }
    static std::string File(const std::string& name) { return s_dir + "/" + name; }

    // The pin of a certificate, as openssl prints it.
    static std::string PinOf(const std::string& name) {
        // Takes the public key out of the certificate, encodes it as DER, hashes it with SHA-256
        // and prints the 32 bytes as 44 base64 characters. The pin thus belongs to the key: a new
        // certificate for the same key would have the same pin.
        const std::string command = "openssl x509 -in " + File(name + ".pem") +
                                    " -pubkey -noout | openssl pkey -pubin -outform der | "
                                    "openssl dgst -sha256 -binary | base64";
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        char buffer[128];
        while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        if (pipe != nullptr) pclose(pipe);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    static int Lookup(const TlsFakeServer& server, const tov::TlsSettings& tls, bool pipelining,
                      char (&address)[25]) {
        // The target is given pointers into the server object and to the settings, so both must
        // stay alive until the lookup returns.
        const tov::LookupTarget target{
            server.Address().c_str(), server.Port(), "aa", kPassword, pipelining, &tls};
        return tov::RunAddressLookup(target, "gw-01", "k", address);
    }

    // Sets either the CA file or the pin, never both. A lookup that succeeds with a pin therefore
    // owes nothing to the CA.
    static tov::TlsSettings Trusting(const std::string& pin = "") {
        tov::TlsSettings tls;
        tls.mode = tov::TlsMode::Required;
        if (pin.empty()) {
            std::snprintf(tls.caFile, sizeof tls.caFile, "%s", File("ca.pem").c_str());
        } else {
            EXPECT_TRUE(tov::ParseTlsPins(pin.c_str(), pin.size(), tls));
        }
        return tls;
    }

    static inline std::string s_dir;
};

struct GoodCase {
    const char* name;
    bool pinned;
    bool pipelining;
};

TEST_F(TlsSessionTest, LookupOverTlsResumesTheSessionOnTheDataConnection) {
    for (const GoodCase& c : {GoodCase{"chain", false, false}, GoodCase{"pin", true, false},
                              GoodCase{"chain, pipelined", false, true}}) {
        SCOPED_TRACE(c.name);
        // Each case needs a server of its own, since one serves a single control connection.
        // Leaving the loop body joins its threads and frees the address.
        TlsFakeServer server(kAddress, File("server.pem"), File("server.key"), TlsScenario::Good);
        const tov::TlsSettings tls = Trusting(c.pinned ? PinOf("server") : "");
        char address[25] = {};
        EXPECT_EQ(Lookup(server, tls, c.pipelining, address), TOV_RESULT_OK);
        EXPECT_STREQ(address, tovtest::kFoundAddress);
        // The lines and the resumption flag are final only once the server's threads have ended.
        server.Wait();
        EXPECT_EQ(server.Failure(), "");
        EXPECT_TRUE(server.DataResumed());
        const std::vector<std::string> lines = server.Lines();
        const std::vector<std::string> expected = {
            "AUTH TLS", "USER aa", std::string("PASS ") + kPassword, "PBSZ 0", "PROT P", "PASV"};
        // Six fixed commands and the RETR make at least seven lines. This has to stop the test
        // when it fails, because the index below would run past the end. Lines after the RETR are
        // allowed.
        ASSERT_GE(lines.size(), expected.size() + 1);
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
        // Only the verb is compared, as the argument carries the encoded query.
        EXPECT_EQ(lines[expected.size()].rfind("RETR ", 0), 0u);
    }
}

struct FaultCase {
    const char* name;
    TlsScenario scenario;
    const char* certificate;  // server, other, expired or self
    const char* pin;          // "" for the chain; "server" for its own pin; "wrong"
    int result;
    tov::FailedStep step;
    tov::TlsFault fault;  // None: the step was refused by a reply
};

TEST_F(TlsSessionTest, EveryFaultBeforeTheLoginEndsWithOneAndNoLoginSent) {
    using tov::FailedStep;
    using tov::TlsFault;
    // The last row differs from the others: the login has succeeded by then, so the result is 2
    // and the failed step is DataTls.
    const FaultCase cases[] = {
        {"AUTH TLS answered with 500", TlsScenario::RefuseAuth, "server", "", 1, FailedStep::Tls,
         TlsFault::None},
        {"garbage after the 234", TlsScenario::GarbageAfter234, "server", "", 1, FailedStep::Tls,
         TlsFault::Handshake},
        {"clear text with the 234", TlsScenario::GarbageWith234, "server", "", 1, FailedStep::Tls,
         TlsFault::Handshake},
        {"cut during the control handshake", TlsScenario::CutControlHandshake, "server", "", 1,
         FailedStep::Tls, TlsFault::Handshake},
        {"expired certificate", TlsScenario::Good, "expired", "", 1, FailedStep::Tls,
         TlsFault::Expired},
        {"certificate for another address", TlsScenario::Good, "other", "", 1, FailedStep::Tls,
         TlsFault::AddressMismatch},
        {"wrong pin", TlsScenario::Good, "server", "wrong", 1, FailedStep::Tls,
         TlsFault::PinMismatch},
        {"self-signed without a pin", TlsScenario::Good, "self", "", 1, FailedStep::Tls,
         TlsFault::Untrusted},
        {"cut during the data handshake", TlsScenario::CutDataHandshake, "server", "", 2,
         FailedStep::DataTls, TlsFault::Handshake},
    };
    // Has the form of a pin, so ParseTlsPins takes it and the lookup fails at the comparison with
    // the server's key and not while the settings are made.
    const std::string wrongPin = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        TlsFakeServer server(kAddress, File(std::string(c.certificate) + ".pem"),
                             File(std::string(c.certificate) + ".key"), c.scenario);
        const std::string pin = std::strcmp(c.pin, "wrong") == 0 ? wrongPin
                                : std::strcmp(c.pin, "") == 0    ? ""
                                                                 : PinOf(c.pin);
        const tov::TlsSettings tls = Trusting(pin);
        // Made anew for each case, so a failure of the case before cannot satisfy the checks
        // below.
        FailureObserver observer;
        char address[25] = {};
        EXPECT_EQ(Lookup(server, tls, false, address), c.result);
        server.Wait();
        ASSERT_TRUE(observer.first.has_value());
        EXPECT_EQ(observer.first->step, c.step);
        // A refusal by reply is no TLS fault, so only its cause is checked. RefuseAuth is the case
        // that comes this way.
        if (c.fault == TlsFault::None) {
            EXPECT_EQ(observer.first->cause, tov::FailureCause::Rejected);
        } else {
            EXPECT_EQ(observer.first->cause, tov::FailureCause::Tls);
            EXPECT_EQ(observer.first->tlsFault, c.fault);
        }
        // The cut data handshake comes after the login, so USER and PASS are rightly among its
        // lines and the checks below do not apply.
        if (c.result != 1) continue;
        for (const std::string& line : server.Lines()) {
            EXPECT_NE(line.rfind("USER", 0), 0u) << line;
            // Looks for the password anywhere in the line, not just behind PASS.
            EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        }
    }
}

TEST_F(TlsSessionTest, NoByteOfThePasswordCrossesTheWireInClear) {
    for (const bool pipelining : {false, true}) {
        SCOPED_TRACE(pipelining ? "pipelined" : "step by step");
        // The server listens on kBehindRelay and the relay on kAddress. Server.Address() gives the
        // relay's address, so the lookup passes through it and the certificate still fits.
        TlsFakeServer server(kBehindRelay, File("server.pem"), File("server.key"),
                             TlsScenario::Good, kAddress);
        const tov::TlsSettings tls = Trusting();
        char address[25] = {};
        EXPECT_EQ(Lookup(server, tls, pipelining, address), TOV_RESULT_OK);
        // Joins the relay's thread too, so the capture is complete before it is searched.
        server.Wait();
        const std::string wire = server.Captured();
        // The capture works: the one command sent before the handshake is there.
        EXPECT_NE(wire.find("AUTH TLS\r\n"), std::string::npos);
        // The command names are searched for as well as the password: inside TLS neither can be
        // read, so a hit would mean that part of the login went out in clear.
        EXPECT_EQ(wire.find(kPassword), std::string::npos);
        EXPECT_EQ(wire.find("PASS"), std::string::npos);
        EXPECT_EQ(wire.find("USER"), std::string::npos);
    }
}

TEST_F(TlsSessionTest, TlsOffKeepsThePlainDialogue) {
    // The server expects AUTH TLS first: with TLS off the client's first
    // line is USER, in clear, as without TLS support.
    TlsFakeServer server(kAddress, File("server.pem"), File("server.key"), TlsScenario::Good);
    // Left at its defaults, with no mode set. It is still passed by pointer, so this covers
    // settings that say off and not a target without settings.
    tov::TlsSettings off;
    char address[25] = {};
    const tov::LookupTarget target{
        server.Address().c_str(), server.Port(), "aa", kPassword, false, &off};
    // The server answers the clear USER with 530, so the lookup ends without a session.
    EXPECT_EQ(tov::RunAddressLookup(target, "gw-01", "k", address), TOV_RESULT_NO_SESSION);
    server.Wait();
    ASSERT_FALSE(server.Lines().empty());
    EXPECT_EQ(server.Lines()[0], "USER aa");
}

}  // namespace
