/*
 * Turns each command line of a control connection into a CommandOutcome that tells the socket side
 * what to send and do, while the session's flags remember how far the client has come. Handle
 * splits the line and dispatches it; TLS, when offered, is set up in the order AUTH, PBSZ, PROT,
 * and a login needs USER and then PASS. PASV and RETR take a logged-in client, and a RETR needs
 * PassiveOpened to have run since the last transfer. A query passes from HandleRetr through
 * LookupEnded to Answered, either within one call or with the caller's lookup in between.
 */
#include "server/protocol/ftp_server_session.h"

#include <cstdio>

#include "server/protocol/replies.h"

namespace tov::server {
namespace {

// Cuts only the copy kept for log lines; HandleUser compares the name at its full length.
constexpr size_t kMaxLoggedUser = 64;

CommandOutcome Reply(std::string text, std::string log = {}) {
    CommandOutcome outcome;
    outcome.reply = std::move(text);
    outcome.log = std::move(log);
    return outcome;
}

CommandOutcome CloseWith(std::string text, std::string log = {}) {
    CommandOutcome outcome = Reply(std::move(text), std::move(log));
    outcome.action = CommandOutcome::Action::Close;
    return outcome;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

std::string UpperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = Upper(c);
    return out;
}

// TYPE A, TYPE I, TYPE A N and TYPE L 8 are what clients send; the query
// response is binary whatever is chosen.
bool IsKnownType(const std::string& type) {
    return type == "A" || type == "I" || type == "A N" || type == "L 8";
}

}  // namespace

// The loop has no early exit: each differing bit is gathered in `difference`, so the place of the
// first mismatch does not change the number of steps. Unequal lengths start it at 1, which makes
// "ab" and "abc" differ although their two common bytes match.
bool SameSecret(std::string_view a, std::string_view b) {
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
    }
    return difference == 0;
}

// Keeps a reference to the credentials and a pointer to the directory, so both have to outlive the
// session.
FtpServerSession::FtpServerSession(const Credentials& credentials, DirectorySource& directory,
                                   ResponseKeySource keys)
    : m_credentials(credentials), m_directory(&directory), m_keys(std::move(keys)) {}

FtpServerSession::FtpServerSession(const Credentials& credentials, ResponseKeySource keys)
    : m_credentials(credentials), m_keys(std::move(keys)) {}

std::string FtpServerSession::Greeting() { return replies::kGreeting; }

// Splits off the verb as Handle does: "pass x" and a bare "PASS" count, "PASSX" does not.
bool FtpServerSession::IsLoginAttempt(std::string_view line) {
    return line.size() >= 4 && UpperCase(line.substr(0, 4)) == "PASS" &&
           (line.size() == 4 || line[4] == ' ');
}

std::string FtpServerSession::LineTooLong() { return replies::kLineTooLong; }

CommandOutcome FtpServerSession::Handle(std::string_view line) {
    // Only the first space separates, so a password may contain spaces or begin with one: "PASS
    // x" gives the argument " x". A line that begins with a space has an empty verb.
    const size_t space = line.find(' ');
    const std::string verb = UpperCase(line.substr(0, space));
    const std::string_view argument =
        space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);

    if (verb.empty()) return Reply(replies::kEmptyCommand);
    if (verb == "USER") return HandleUser(argument);
    if (verb == "PASS") return HandlePass(argument);
    if (verb == "QUIT") return CloseWith(replies::kGoodbye);
    if (verb == "NOOP") return Reply(replies::kOk);
    if (verb == "SYST") return Reply(replies::kSystem);
    if (verb == "FEAT")
        return Reply(m_tls.offered ? replies::kFeaturesWithTls : replies::kFeatures);
    if (m_tls.offered && verb == "AUTH") return HandleAuth(argument);
    if (m_tls.offered && verb == "PBSZ") {
        if (!m_secured) return Reply(replies::kTlsFirst);
        // Any size asked for, TLS takes none of its own (RFC 4217, 9).
        m_bufferSizeSet = true;
        return Reply(replies::kBufferSizeSet);
    }
    if (m_tls.offered && verb == "PROT") return HandleProt(argument);

    // Unknown verbs are sorted out first, so a client not yet logged in gets 502 for them and 530
    // only for the four that a login would open.
    const bool needsLogin = verb == "PWD" || verb == "TYPE" || verb == "PASV" || verb == "RETR";
    if (!needsLogin) return Reply(replies::kNotImplemented);
    if (!m_loggedIn) return Reply(replies::kLogInFirst);

    if (verb == "PWD") return Reply(replies::kDirectory);
    if (verb == "TYPE") {
        const std::string type = UpperCase(argument);
        if (IsKnownType(type)) return Reply(replies::kTypeSet + type + "\r\n");
        return Reply(replies::kTypeNotSupported);
    }
    if (verb == "PASV") {
        // Refused here, before a listener is opened, because a secured session has no transfer in
        // clear.
        if (m_secured && !m_dataProtected) return Reply(replies::kProtectDataFirst);
        CommandOutcome outcome;
        outcome.action = CommandOutcome::Action::OpenPassive;
        return outcome;
    }
    return HandleRetr(argument);
}

CommandOutcome FtpServerSession::HandleUser(std::string_view argument) {
    if (m_tls.offered && !m_tls.optional && !m_secured) {
        // Not even the name is taken in clear: the PASS that may follow
        // finds no USER.
        m_loggedIn = false;
        m_userGiven = false;
        CommandOutcome outcome = Reply(replies::kLoginNeedsTls, "login refused: no TLS");
        outcome.plainLoginRefused = true;
        return outcome;
    }
    // A new USER starts a new login, whatever came before.
    m_loggedIn = false;
    m_userGiven = true;
    // A wrong name is only remembered; the client gets the same 331 and learns of the failure
    // after PASS.
    m_userMatches = SameSecret(argument, m_credentials.user);
    m_user.assign(argument.substr(0, kMaxLoggedUser));
    return Reply(replies::kPasswordRequired);
}

CommandOutcome FtpServerSession::HandlePass(std::string_view argument) {
    if (!m_userGiven) return Reply(replies::kSendUserFirst);
    // Each USER is good for one PASS, right or wrong, so another try has to start with USER again.
    m_userGiven = false;
    // Compared before m_userMatches is looked at, so the password check runs for a wrong name too.
    const bool passwordMatches = SameSecret(argument, m_credentials.password);
    if (m_userMatches && passwordMatches) {
        m_loggedIn = true;
        m_failedLogins = 0;
        CommandOutcome outcome = Reply(replies::kLoggedIn);
        outcome.login = CommandOutcome::Login::Succeeded;
        return outcome;
    }
    // With kMaxFailedLogins at 3, the first two failures get 530 and the third gets 421 and Close.
    // USER does not reset the count; a successful login does.
    CommandOutcome outcome =
        ++m_failedLogins >= kMaxFailedLogins
            ? CloseWith(replies::kTooManyFailedLogins, "login refused; closing")
            : Reply(replies::kLoginIncorrect, "login refused");
    outcome.login = CommandOutcome::Login::Failed;
    return outcome;
}

CommandOutcome FtpServerSession::HandleAuth(std::string_view argument) {
    if (UpperCase(argument) != "TLS") return Reply(replies::kOnlyAuthTls);
    if (m_secured) return Reply(replies::kTlsInForce);
    // A login begun in clear stays in clear: TLS is for the whole login.
    if (m_loggedIn || m_userGiven) return Reply(replies::kTlsAfterLogin);
    CommandOutcome outcome = Reply(replies::kTlsAccepted);
    outcome.action = CommandOutcome::Action::StartTls;
    return outcome;
}

// Has no login state to drop, since HandleAuth refuses to start TLS once a USER is pending or a
// login stands.
void FtpServerSession::Secured() { m_secured = true; }

CommandOutcome FtpServerSession::HandleProt(std::string_view argument) {
    if (!m_secured) return Reply(replies::kTlsFirst);
    if (!m_bufferSizeSet) return Reply(replies::kBufferSizeFirst);
    const std::string level = UpperCase(argument);
    if (level == "P") {
        m_dataProtected = true;
        return Reply(replies::kProtectionPrivate);
    }
    // Data in clear is never served once the control connection is secured:
    // the records are what TLS is there to protect.
    if (level == "C") return Reply(replies::kClearDataRefused);
    if (level == "S" || level == "E") return Reply(replies::kProtectionUnsupported);
    return Reply(replies::kProtectionUnknown);
}

CommandOutcome FtpServerSession::HandleRetr(std::string_view argument) {
    if (argument.empty()) return Reply(replies::kRetrNeedsArgument);
    if (!m_passiveOpen) {
        CommandOutcome outcome = Reply(replies::kUsePasvFirst);
        outcome.exchange.happened = true;
        outcome.exchange.outcome = ExchangeOutcome::NoDataConnection;
        return outcome;
    }
    m_lookup = ReadQuery(argument);
    if (m_lookup.ok && m_directory == nullptr) {
        CommandOutcome outcome;
        outcome.action = CommandOutcome::Action::Lookup;
        outcome.lookup = m_lookup.lookup;
        return outcome;
    }
    DirectoryPage page;
    std::string error;
    const LookupRequest& lookup = m_lookup.lookup;
    // The && also guards the pointer: m_directory can be null here only when m_lookup.ok is false,
    // and such a request goes straight to its refusal.
    const bool found =
        m_lookup.ok && m_directory->FindPage(lookup.kind, lookup.query, lookup.flags, lookup.start,
                                             lookup.maxCount, page, error);
    return LookupEnded(found, page, error);
}

CommandOutcome FtpServerSession::LookupEnded(bool found, const DirectoryPage& page,
                                             const std::string& error) {
    QueryAnswer answer = AnswerLookup(m_lookup, found, page, error, m_keys);
    m_lookup = {};
    return Answered(std::move(answer));
}

// Tests serverFault before ok, because a failed directory leaves ok false as well and would
// otherwise be reported as a bad request. Both refusals keep m_passiveOpen set, so the client may
// send another RETR without a new PASV.
CommandOutcome FtpServerSession::Answered(QueryAnswer answer) {
    CommandOutcome::Exchange exchange;
    exchange.happened = true;
    exchange.kind = answer.kind;
    exchange.flags = answer.flags;
    exchange.start = answer.start;
    if (answer.serverFault) {
        CommandOutcome outcome = Reply(replies::kDirectoryUnavailable, answer.problem);
        exchange.outcome = ExchangeOutcome::ServerFault;
        outcome.exchange = exchange;
        return outcome;
    }
    if (!answer.ok) {
        CommandOutcome outcome = Reply(replies::kBadRequest, "bad request: " + answer.problem);
        exchange.outcome = ExchangeOutcome::BadRequest;
        outcome.exchange = exchange;
        return outcome;
    }
    // The data connection serves this transfer alone.
    m_passiveOpen = false;
    CommandOutcome outcome;
    outcome.action = CommandOutcome::Action::Transfer;
    // The longest line takes 47 characters and a NUL, with a ten-digit count and an
    // eleven-character total.
    char sending[64];
    (void)std::snprintf(sending, sizeof sending, replies::kSending, answer.count, answer.total);
    outcome.reply = sending;
    outcome.data = std::move(answer.data);
    outcome.closing = replies::kTransferComplete;
    exchange.records = answer.count;
    exchange.total = answer.total;
    outcome.exchange = exchange;
    return outcome;
}

// Sets the flag that HandleRetr tests, so it has to run before the client's next line is handled.
std::string FtpServerSession::PassiveOpened(const uint8_t address[4], uint16_t port) {
    m_passiveOpen = true;
    char line[96];
    (void)std::snprintf(line, sizeof line, replies::kPassiveMode, address[0], address[1],
                        address[2], address[3], port >> 8, port & 0xFFu);
    return line;
}

std::string FtpServerSession::PassiveFailed() {
    m_passiveOpen = false;
    return replies::kCannotOpenPassive;
}

}  // namespace tov::server
