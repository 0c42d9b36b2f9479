// tovdird over FTPS: the library's lookups and listings with the server
// insisting on session reuse, and a bare FTPS client for what the library
// never sends: a plain login, PROT C, a data connection that does not
// resume (or resumes another connection's session), one in clear, one from
// another address, commands hidden ahead of the handshake, and a new
// certificate taken by new sessions while a live one keeps its own.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DllTovFtpCtrl.h"
#include "lookup/lookup_runner.h"
#include "server/records/demo_directory.h"
#include "session/tls_settings.h"
#include "tests/server/support/query_helpers.h"
#include "tests/server/support/test_directory_server.h"
#include "tests/support/raw_ftp_client.h"

namespace tov::server {
namespace {

// The server listens here, and make_certs.sh is given the same address. kStranger is a second
// loopback address, used as the source of a data connection that does not come from the client's
// own address.
constexpr const char* kAddress = "127.0.0.51";
constexpr const char* kStranger = "127.0.0.52";

// Reads in binary so the text stays byte for byte as in the file, which the certificate
// comparisons below rely on. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A bare FTPS client: plain until StartTls, then everything over TLS.
class FtpsClient {
public:
    // OpenSSL's client context does not verify the peer unless told to, so this client accepts
    // whatever certificate is presented. The test that switches to the expired one needs that.
    FtpsClient() : m_context(SSL_CTX_new(TLS_client_method())) {}
    ~FtpsClient() {
        if (m_ssl != nullptr) SSL_free(m_ssl);
        // Each entry holds one reference of its own, so the same session may be in the list more
        // than once.
        for (SSL_SESSION* session : m_sessions) SSL_SESSION_free(session);
        SSL_CTX_free(m_context);
        if (m_socket >= 0) close(m_socket);
    }
    FtpsClient(const FtpsClient&) = delete;
    FtpsClient& operator=(const FtpsClient&) = delete;

    bool Connect(uint16_t port) {
        m_socket = test::ConnectFrom("", kAddress, port);
        // Takes the greeting off the connection, so that the next reply read belongs to the next
        // command.
        return m_socket >= 0 && Reply().rfind("220 ", 0) == 0;
    }
    // Sends `line` (CR LF added) and returns its reply.
    std::string Command(const std::string& line) {
        // Sends one command and waits for one reply, which keeps the two in step. A RETR has a
        // second reply after its 150, and the caller must fetch that with Reply.
        const std::string text = line + "\r\n";
        if (!Send(text)) return "(not sent)";
        return Reply();
    }
    bool StartTls() {
        if (Command("AUTH TLS").rfind("234 ", 0) != 0) return false;
        // From here on Send and Reply go through TLS, because they choose by m_ssl. It may be set
        // only after the 234 has been read in clear.
        m_ssl = SSL_new(m_context);
        SSL_set_fd(m_ssl, m_socket);
        return SSL_connect(m_ssl) == 1;
    }
    // The certificate the server presented, as PEM.
    std::string PeerCertificate() const {
        X509* certificate = SSL_get1_peer_certificate(m_ssl);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, certificate);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        // The data pointer leads into the BIO's own memory, so the text is copied before the BIO
        // is freed.
        std::string pem(data, static_cast<size_t>(length));
        BIO_free(bio);
        X509_free(certificate);
        return pem;
    }
    bool LogInProtected() {
        // Stops at the first refusal. PBSZ has to come before PROT, as FTP over TLS prescribes.
        return Command("USER aa").rfind("331", 0) == 0 && Command("PASS zq").rfind("230", 0) == 0 &&
               Command("PBSZ 0").rfind("200", 0) == 0 && Command("PROT P").rfind("200", 0) == 0;
    }
    // The session a data connection is to resume (its tickets have come
    // with the replies read since the handshake).
    SSL_SESSION* Session() {
        // Takes a reference that the destructor gives back. The caller borrows the pointer and
        // must not free it, nor use it after this client is gone.
        m_sessions.push_back(SSL_get1_session(m_ssl));
        return m_sessions.back();
    }
    // The session the last data connection ended with (owned here).
    void KeepDataSession(SSL_SESSION* session) { m_sessions.push_back(m_lastData = session); }
    // Null until a data connection has completed its handshake. The reference is the one kept in
    // m_sessions.
    SSL_SESSION* LastDataSession() const { return m_lastData; }
    // Data connections are made in the same context, as the library makes them.
    SSL_CTX* Context() const { return m_context; }
    // The raw socket, for sending bytes around TLS.
    int Socket() const { return m_socket; }
    std::string Reply() {
        std::string reply;
        // Counts lines taken and reads together, so a server that keeps sending cannot hold the
        // test here. When the count runs out, what was collected so far is returned.
        for (int i = 0; i < 64; ++i) {
            const size_t end = m_buffer.find("\r\n");
            if (end != std::string::npos) {
                const std::string line = m_buffer.substr(0, end + 2);
                m_buffer.erase(0, end + 2);
                reply += line;
                // A space after the three-digit code marks the last line of a reply, while "211-"
                // would mean that more follows. Bytes behind that line stay in m_buffer for the
                // next call.
                if (line.size() >= 4 && line[3] == ' ') return reply;
                continue;
            }
            char chunk[1024];
            const int got = m_ssl != nullptr
                                ? SSL_read(m_ssl, chunk, sizeof chunk)
                                : static_cast<int>(recv(m_socket, chunk, sizeof chunk, 0));
            // The mark lets a test tell a closed connection from a reply. Standing alone it means
            // that nothing at all came before the end.
            if (got <= 0) return reply + "(closed)";
            m_buffer.append(chunk, static_cast<size_t>(got));
        }
        return reply;
    }

private:
    bool Send(const std::string& text) {
        if (m_ssl != nullptr) {
            return SSL_write(m_ssl, text.data(), static_cast<int>(text.size())) ==
                   static_cast<int>(text.size());
        }
        return send(m_socket, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }

    SSL_CTX* m_context;
    // Null while the connection is in clear. Its being set is the switch that Send and Reply look
    // at.
    SSL* m_ssl = nullptr;
    std::vector<SSL_SESSION*> m_sessions;
    SSL_SESSION* m_lastData = nullptr;
    int m_socket = -1;
    std::string m_buffer;
};

// How a data connection of a test is made.
// Chained: resumes the session the last data connection gave (as libcurl does).
enum class DataWay { Resumed, Chained, Fresh, OthersSession, Clear, FromStranger };

struct DataResult {
    // When RETR is answered with something other than 150, this holds that answer instead.
    std::string closing;   // the reply after the 150
    size_t received = 0;   // bytes read from the data connection
    bool resumed = false;  // as the client saw it
};

class TovdirdTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN);
        char pattern[] = "/tmp/tovdird-tls-XXXXXX";
        s_dir = mkdtemp(pattern);
        const std::string command =
            std::string("bash ") + TOV_TLS_TEST_DIR "/make_certs.sh " + s_dir + " " + kAddress;
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() { (void)std::system(("rm -rf " + s_dir).c_str()); }
    static std::string File(const std::string& name) { return s_dir + "/" + name; }

    // Starts the fixture's server with the fixture's metrics, which is how Metric sees its counts.
    // Port 0 leaves the choice to the system, so tests ask server.Port().
    void Serve(bool reuseOptional = false, bool optional = false) {
        ServerConfig config;
        config.tlsCertificatePem = ReadFile(File("server.pem"));
        config.tlsKeyPem = ReadFile(File("server.key"));
        config.tlsDataReuseOptional = reuseOptional;
        config.tlsOptional = optional;
        config.metrics = metrics;
        ASSERT_TRUE(server.Start(kAddress, 0, DemoRecords(), config)) << server.Error();
    }
    TlsSettings Trusting() const {
        TlsSettings tls;
        tls.mode = TlsMode::Required;
        std::snprintf(tls.caFile, sizeof tls.caFile, "%s", File("ca.pem").c_str());
        return tls;
    }
    bool Metric(const std::string& line) const {
        // The line feeds on both sides make this match a whole line: a search for a count of 4
        // does not find 42.
        return metrics->Render().find("\n" + line + "\n") != std::string::npos;
    }

    // A lookup of gw-01 through a data connection made `way`; `client` is
    // logged in and protected.
    DataResult Fetch(FtpsClient& client, DataWay way, SSL_SESSION* othersSession = nullptr) {
        DataResult result;
        // The order is PASV, TCP connect, RETR, then the TLS handshake once the 150 is there, and
        // last the closing reply on the control connection. The control connection stays usable
        // afterwards, so one client can fetch several times.
        const uint16_t port = test::PassivePort(client.Command("PASV"));
        EXPECT_NE(port, 0);
        const int data =
            test::ConnectFrom(way == DataWay::FromStranger ? kStranger : "", kAddress, port);
        const std::string query =
            test::RetrArgument(QK_PRIMARY, test::IdKeyQuery("gw-01", "alpha"), 0, 1);
        const std::string preliminary = client.Command("RETR " + query);
        // Refused before any transfer: no handshake is tried and no second reply is awaited, as
        // none would come.
        if (preliminary.rfind("150", 0) != 0) {
            if (data >= 0) close(data);
            result.closing = preliminary;
            return result;
        }
        SSL* ssl = SSL_new(client.Context());
        SSL_set_fd(ssl, data);
        // The session to offer has to be set before SSL_connect, since it goes out with the
        // ClientHello. Fresh sets none and gets a full handshake.
        if (way == DataWay::Resumed) SSL_set_session(ssl, client.Session());
        if (way == DataWay::OthersSession) SSL_set_session(ssl, othersSession);
        if (way == DataWay::Chained) SSL_set_session(ssl, client.LastDataSession());
        if (way == DataWay::Clear) {
            (void)send(data, "plain bytes\r\n", 13, MSG_NOSIGNAL);
        } else if (SSL_connect(ssl) == 1) {
            // In TLS 1.3 the client's side of the handshake can finish before the server turns the
            // connection down. A refusal therefore shows in the bytes received and the closing
            // reply, not in SSL_connect.
            result.resumed = SSL_session_reused(ssl) == 1;
            char chunk[4096];
            // At most 64 reads of 4096 bytes, 262144 in all, so a server that never stops sending
            // cannot hang the test.
            for (int i = 0; i < 64; ++i) {
                const int got = SSL_read(ssl, chunk, sizeof chunk);
                if (got <= 0) break;
                result.received += static_cast<size_t>(got);
            }
            // Closed without its close_notify, OpenSSL would take the
            // session for a broken one and never offer it again.
            (void)SSL_shutdown(ssl);
            // Taken after the reads because TLS 1.3 sends its tickets behind the handshake, and
            // only a session that has one can be resumed by the next data connection.
            client.KeepDataSession(SSL_get1_session(ssl));
        }
        // The error queue belongs to the thread and not to the connection. Entries left by a
        // failed data handshake could be taken for an error of the control connection.
        ERR_clear_error();
        SSL_free(ssl);
        // Closed before the closing reply is read, so that a server still reading from the data
        // connection sees its end and can answer.
        if (data >= 0) close(data);
        result.closing = client.Reply();
        return result;
    }

    // A test may put new metrics here before it starts a server of its own. Metric reads whichever
    // are held at the time.
    std::shared_ptr<ServerMetrics> metrics = NewServerMetrics();
    test::TestDirectoryServer server;
    static inline std::string s_dir;
};

class CollectingSink : public GroupEntrySink {
public:
    // Empties the list, so that a listing which begins again is not counted twice.
    void Begin() override { entries.clear(); }
    void Accept(const GroupEntry& entry) override { entries.push_back(entry); }
    std::vector<GroupEntry> entries;
};

TEST_F(TovdirdTlsTest, TheLibraryLooksUpAndListsWithTheSessionResumed) {
    Serve();
    const TlsSettings tls = Trusting();
    for (const bool pipelining : {false, true}) {
        SCOPED_TRACE(pipelining ? "pipelined" : "step by step");
        // The lookup and the listing below share this target, yet each opens a control connection
        // of its own, which the counts at the end depend on.
        const LookupTarget target{kAddress, server.Port(), "aa", "zq", pipelining, &tls};
        char address[25] = {};
        EXPECT_EQ(RunAddressLookup(target, "gw-01", "alpha", address), TOV_RESULT_OK);
        EXPECT_STREQ(address, "192.0.2.10");
        CollectingSink sink;
        EXPECT_EQ(RunGroupListing(target, "lab", sink), TOV_RESULT_OK);
        EXPECT_EQ(sink.entries.size(), 48u) << "three pages and a secondary pass";
    }
    // Two runs with one lookup and one listing each make four control connections. No data
    // handshake may count as not resumed, and the version count shows that the four sessions used
    // TLS 1.3.
    EXPECT_TRUE(Metric("tovdird_tls_handshakes_total{connection=\"control\",outcome=\"ok\"} 4"));
    EXPECT_TRUE(
        Metric("tovdird_tls_handshakes_total{connection=\"data\",outcome=\"not_resumed\"} 0"));
    EXPECT_TRUE(Metric("tovdird_tls_sessions_total{version=\"TLSv1.3\"} 4"));
    EXPECT_TRUE(Metric("tovdird_tls_plain_logins_refused_total 0"));
}

TEST_F(TovdirdTlsTest, APlainLoginIsRefusedAndCountedUnlessTlsIsOptional) {
    for (const bool optional : {false, true}) {
        SCOPED_TRACE(optional ? "--tls-optional" : "TLS required");
        test::TestDirectoryServer plainServer;
        ServerConfig config;
        config.tlsCertificatePem = ReadFile(File("server.pem"));
        config.tlsKeyPem = ReadFile(File("server.key"));
        config.tlsOptional = optional;
        // New counters for each case, so the count below starts at 0. They also go into the
        // member, because that is what Metric reads.
        config.metrics = metrics = NewServerMetrics();
        ASSERT_TRUE(plainServer.Start(kAddress, 0, DemoRecords(), config));
        // No TLS settings are given, so the library logs in over the plain connection.
        const LookupTarget target{kAddress, plainServer.Port(), "aa", "zq"};
        char address[25] = {};
        EXPECT_EQ(RunAddressLookup(target, "gw-01", "alpha", address),
                  optional ? TOV_RESULT_OK : TOV_RESULT_NO_SESSION);
        FtpsClient client;
        ASSERT_TRUE(client.Connect(plainServer.Port()));
        EXPECT_EQ(client.Command("USER aa").substr(0, 3), optional ? "331" : "530");
        // With USER refused there is no user for the password to belong to, so PASS is answered as
        // out of sequence with 503.
        EXPECT_EQ(client.Command("PASS zq").substr(0, 3), optional ? "230" : "503");
        // The two refusals are the library's lookup and this client's USER. The PASS that follows
        // adds nothing to the count.
        EXPECT_TRUE(Metric(std::string("tovdird_tls_plain_logins_refused_total ") +
                           (optional ? "0" : "2")));
    }
}

TEST_F(TovdirdTlsTest, DataConnectionsMustBeProtectedAndHeldToTheirSession) {
    struct Case {
        const char* name;
        bool reuseOptional;
        DataWay way;
        const char* closing;  // the reply's code
        bool delivered;
    };
    // Reuse being optional changes only the fresh session, from 425 to 226. A data connection in
    // clear or from another address is refused either way.
    const Case cases[] = {
        {"resumed", false, DataWay::Resumed, "226", true},
        {"a fresh session", false, DataWay::Fresh, "425", false},
        {"another control connection's session", false, DataWay::OthersSession, "425", false},
        {"no TLS at all", false, DataWay::Clear, "425", false},
        {"from another address", false, DataWay::FromStranger, "425", false},
        {"a fresh session, reuse optional", true, DataWay::Fresh, "226", true},
        {"no TLS at all, reuse optional", true, DataWay::Clear, "425", false},
        {"from another address, reuse optional", true, DataWay::FromStranger, "425", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        metrics = NewServerMetrics();
        test::TestDirectoryServer caseServer;
        ServerConfig config;
        config.tlsCertificatePem = ReadFile(File("server.pem"));
        config.tlsKeyPem = ReadFile(File("server.key"));
        config.tlsDataReuseOptional = c.reuseOptional;
        // Keeps the cases short in which the server waits for a proper data connection that does
        // not come.
        config.dataTimeoutSeconds = 1;
        config.metrics = metrics;
        ASSERT_TRUE(caseServer.Start(kAddress, 0, DemoRecords(), config));
        // Stays connected through the case, so the session it lends is a live one from the same
        // server, tied to a different control connection. It also owns that session, so it must
        // outlive the Fetch.
        FtpsClient other;
        ASSERT_TRUE(other.Connect(caseServer.Port()) && other.StartTls() && other.LogInProtected());
        FtpsClient client;
        ASSERT_TRUE(client.Connect(caseServer.Port()));
        ASSERT_TRUE(client.StartTls());
        // Before the login PASV gets 530, and the login that follows shows that the refusal does
        // not end the session.
        EXPECT_EQ(client.Command("PASV").substr(0, 3), "530");
        ASSERT_TRUE(client.LogInProtected());
        const DataResult result = Fetch(client, c.way, other.Session());
        EXPECT_EQ(result.closing.substr(0, 3), c.closing) << result.closing;
        // Checked along with the reply: a refused data connection must not have carried a single
        // byte.
        EXPECT_EQ(result.received > 0, c.delivered);
        if (c.way == DataWay::Resumed) {
            EXPECT_TRUE(result.resumed);
        }
        // The session goes on: a resumed data connection still works, and so
        // does one that resumes the session that one gave.
        const DataResult after = Fetch(client, DataWay::Resumed);
        EXPECT_EQ(after.closing.substr(0, 3), "226") << after.closing;
        // Resumes the session that the fetch just above left behind. That one must come first,
        // since in the refused cases no usable data session may exist before it.
        const DataResult chained = Fetch(client, DataWay::Chained);
        EXPECT_EQ(chained.closing.substr(0, 3), "226") << chained.closing;
        EXPECT_TRUE(chained.resumed);
    }
}

TEST_F(TovdirdTlsTest, RefusesClearDataAndCommandsHiddenAheadOfTheHandshake) {
    Serve();
    FtpsClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ASSERT_TRUE(client.StartTls());
    ASSERT_EQ(client.Command("USER aa").substr(0, 3), "331");
    ASSERT_EQ(client.Command("PASS zq").substr(0, 3), "230");
    EXPECT_EQ(client.Command("PBSZ 0").substr(0, 3), "200");
    // The refused PROT C leaves the session without protected data, so the PASV after it is turned
    // down with 521 although the login succeeded.
    EXPECT_EQ(client.Command("PROT C").substr(0, 3), "534");
    EXPECT_EQ(client.Command("PASV").substr(0, 3), "521");

    // A command sent in clear right behind AUTH TLS would be taken as one
    // of the secured session: the connection is closed instead.
    FtpsClient injected;
    ASSERT_TRUE(injected.Connect(server.Port()));
    const std::string both = "AUTH TLS\r\nUSER aa\r\n";
    // Goes around Command in a single send, because Command would wait for the 234 before USER
    // could follow.
    ASSERT_EQ(send(injected.Socket(), both.data(), both.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(both.size()));
    // The comparison is with the whole text: not even a 234 may come before the connection closes.
    EXPECT_EQ(injected.Reply(), "(closed)");
}

TEST_F(TovdirdTlsTest, NewSessionsTakeANewCertificateWhileLiveOnesKeepTheirs) {
    Serve();
    FtpsClient live;
    ASSERT_TRUE(live.Connect(server.Port()) && live.StartTls() && live.LogInProtected());
    // Holds because the file contains nothing but the one certificate, in the form OpenSSL writes
    // it.
    EXPECT_EQ(live.PeerCertificate(), ReadFile(File("server.pem")));

    std::string error;
    // The expired certificate serves here simply as a different one with a matching key. This
    // client does not check dates.
    ASSERT_TRUE(server.Server().SetTlsCertificate(ReadFile(File("expired.pem")),
                                                  ReadFile(File("expired.key")), error))
        << error;
    // A certificate with another certificate's key is refused. The connection made next still gets
    // expired.pem, which shows that the failed call left the certificate in use alone.
    EXPECT_FALSE(server.Server().SetTlsCertificate(ReadFile(File("server.pem")),
                                                   ReadFile(File("other.key")), error));
    EXPECT_NE(error.find("not the certificate's"), std::string::npos) << error;

    FtpsClient fresh;
    ASSERT_TRUE(fresh.Connect(server.Port()) && fresh.StartTls());
    EXPECT_EQ(fresh.PeerCertificate(), ReadFile(File("expired.pem")));
    // The live session's data connection resumes its session, made under
    // the certificate it connected with.
    const DataResult result = Fetch(live, DataWay::Resumed);
    // The live session was set up before the change, so a 226 with resumption shows that replacing
    // the certificate does not invalidate the sessions already given out.
    EXPECT_EQ(result.closing.substr(0, 3), "226") << result.closing;
    EXPECT_TRUE(result.resumed);
}

}  // namespace
}  // namespace tov::server
