// The server's side of one FTP control connection, without sockets: it takes
// each command line and says what to reply and what the connection must do
// (open a passive listener, run a transfer, close). The socket code in
// client_connection.cpp carries out those actions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/protocol/exchange.h"
#include "server/protocol/query_responder.h"

namespace tov::server {

struct Credentials {
    std::string user = "aa";
    std::string password = "zq";
};

// What a session offers of TLS (RFC 4217).
struct TlsPolicy {
    bool offered = false;   // a certificate is configured: AUTH TLS is answered
    bool optional = false;  // a login without TLS is allowed as well
};

// Failed PASS attempts after which the connection is closed.
inline constexpr int kMaxFailedLogins = 3;

struct CommandOutcome {
    enum class Action {
        Reply,        // send `reply`
        OpenPassive,  // open a passive listener, then send PassiveOpened()'s reply
        Transfer,     // accept the data connection, send `reply`, `data`, close it, send `closing`
        Close,        // send `reply`, then close the control connection
        Lookup,       // run `lookup` on the directory, then hand its end to LookupEnded()
        StartTls,     // send `reply`, then the TLS handshake; its success goes to Secured()
    };
    Action action = Action::Reply;
    std::string reply;
    std::vector<uint8_t> data;
    std::string closing;
    // A line for the server log, when the command deserves one. Never holds a password.
    std::string log;
    // What a PASS line did, for the count of failures across connections.
    enum class Login { None, Succeeded, Failed };
    Login login = Login::None;
    // A USER line refused for coming before AUTH TLS.
    bool plainLoginRefused = false;
    // A RETR of a logged-in client: a query exchange, whatever became of it.
    struct Exchange {
        bool happened = false;
        ExchangeOutcome outcome = ExchangeOutcome::Ok;
        uint32_t kind = 0;   // 0 when the request could not be read
        uint32_t flags = 0;  // the request flags of the fields asked for
        int32_t start = 0;
        uint32_t records = 0;
        int32_t total = 0;
    };
    Exchange exchange;
    LookupRequest lookup;  // for Action::Lookup
};

class FtpServerSession {
public:
    // A RETR is answered from `directory` before Handle returns.
    FtpServerSession(const Credentials& credentials, DirectorySource& directory,
                     ResponseKeySource keys = {});
    // A RETR is answered in two steps: Handle asks for a lookup, which the
    // caller runs where it likes, and LookupEnded gives the reply.
    explicit FtpServerSession(const Credentials& credentials, ResponseKeySource keys = {});

    // With a certificate configured: AUTH TLS, PBSZ and PROT are answered,
    // and `policy.optional` says whether a login may do without them.
    void OfferTls(TlsPolicy policy) { m_tls = policy; }
    // The control connection's TLS handshake that StartTls asked for succeeded.
    void Secured();
    bool IsSecured() const { return m_secured; }
    // PROT P is in force: every data connection is to do its own handshake.
    bool DataProtected() const { return m_dataProtected; }

    static std::string Greeting();
    // True for a PASS line: the socket side delays those after repeated failures.
    static bool IsLoginAttempt(std::string_view line);
    // One command line, without its line end.
    CommandOutcome Handle(std::string_view line);
    // The 227 reply once a passive listener is open at address:port.
    std::string PassiveOpened(const uint8_t address[4], uint16_t port);
    // The end of the lookup Handle asked for: `found` false with `error`
    // when the directory failed or gave no answer in time.
    CommandOutcome LookupEnded(bool found, const DirectoryPage& page, const std::string& error);
    // The reply when no passive listener could be opened.
    std::string PassiveFailed();
    // The reply to a line longer than the connection accepts.
    static std::string LineTooLong();

    bool LoggedIn() const { return m_loggedIn; }
    // The name the last USER line gave, for log lines; at most 64 bytes.
    const std::string& User() const { return m_user; }

private:
    CommandOutcome HandleUser(std::string_view argument);
    CommandOutcome HandlePass(std::string_view argument);
    CommandOutcome HandleRetr(std::string_view argument);
    CommandOutcome HandleAuth(std::string_view argument);
    CommandOutcome HandleProt(std::string_view argument);
    CommandOutcome Answered(QueryAnswer answer);

    const Credentials& m_credentials;
    DirectorySource* m_directory = nullptr;  // null: lookups run outside
    ResponseKeySource m_keys;
    QueryRequest m_lookup;  // the request whose lookup is under way
    std::string m_user;
    bool m_userGiven = false;
    bool m_userMatches = false;
    bool m_loggedIn = false;
    bool m_passiveOpen = false;
    int m_failedLogins = 0;
    TlsPolicy m_tls;
    bool m_secured = false;
    bool m_bufferSizeSet = false;
    bool m_dataProtected = false;
};

// Equal strings, compared in time that depends only on their lengths.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace tov::server
