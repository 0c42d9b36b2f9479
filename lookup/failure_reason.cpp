/*
 * Translates a session failure, given as the step that failed and its cause, into a public reason
 * code and a sentence of text. ClassifyFailure and DescribeFailure both switch on the step first
 * and then look at the cause, with the TLS steps passed to helpers of their own. DescribeFailure
 * also calls ClassifyFailure to pick its wording for commands that got a reply, so a change in the
 * mapping can change the text too. The text goes through a TextBuilder, which cuts it to the
 * caller's buffer and keeps it terminated after each byte.
 */
#include "lookup/failure_reason.h"

#include "DllTovFtpCtrl.h"

namespace tov {
namespace {

const char* CommandOf(FailedStep step) {
    switch (step) {
        case FailedStep::User:
            return "USER";
        case FailedStep::Password:
            return "PASS";
        case FailedStep::Passive:
            return "PASV";
        // Of the steps ClassifyFailure knows, only Query gets here, since DescribeFailure handles
        // the others before it asks for a command.
        default:
            return "RETR";
    }
}

// A command whose exchange ended without a usable reply.
void DescribeLostConnection(FailureCause cause, const char* command, TextBuilder& text) {
    switch (cause) {
        case FailureCause::TimedOut:
            text.Add("no reply to ").Add(command).Add(" within 10 s");
            return;
        case FailureCause::Closed:
            text.Add("the server closed the connection after ").Add(command);
            return;
        case FailureCause::TooLong:
            text.Add("the reply to ").Add(command).Add(" was too long");
            return;
        default:
            text.Add("the control connection failed during ").Add(command);
            return;
    }
}

void AddSystemError(int error, TextBuilder& text) {
    if (error == 0) return;
    char buffer[96];
    text.Add(": ").Add(SystemErrorText(error, buffer, sizeof buffer));
}

int ClassifyTlsFailure(const SessionFailure& failure) {
    // The tlsFault is consulted only when the cause is Tls; a TLS step can also fail for ordinary
    // reasons, such as a refused command or a closed connection, which are sorted below.
    if (failure.cause == FailureCause::Tls) {
        switch (failure.tlsFault) {
            case TlsFault::LibraryMissing:
            case TlsFault::Setup:
                return TOV_FAILURE_TLS_UNAVAILABLE;
            case TlsFault::Untrusted:
            case TlsFault::AddressMismatch:
            case TlsFault::Expired:
            case TlsFault::PinMismatch:
                return TOV_FAILURE_TLS_UNTRUSTED;
            case TlsFault::Handshake:
            case TlsFault::None:
                break;
        }
        return TOV_FAILURE_TLS_HANDSHAKE;
    }
    // AUTH TLS, PBSZ or PROT refused: the server offers no protected session.
    if (failure.cause == FailureCause::Rejected || failure.cause == FailureCause::Unusable) {
        return TOV_FAILURE_TLS_REFUSED;
    }
    return TOV_FAILURE_CONNECTION_LOST;
}

// Each TLS fault in words an operator can act on.
void DescribeTlsFault(TlsFault fault, const char* server, TextBuilder& text) {
    switch (fault) {
        case TlsFault::LibraryMissing:
            text.Add("TLS is required but the system's TLS library cannot be loaded");
            return;
        case TlsFault::Setup:
            text.Add("TLS could not be set up (is TlsCaFile a readable PEM file?)");
            return;
        case TlsFault::Untrusted:
            text.Add("the certificate of ")
                .Add(server)
                .Add(" is not trusted (TlsCaFile or TlsPin)");
            return;
        case TlsFault::AddressMismatch:
            text.Add("the certificate of ").Add(server).Add(" does not name its address");
            return;
        case TlsFault::Expired:
            text.Add("the certificate of ").Add(server).Add(" is expired or not yet valid");
            return;
        case TlsFault::PinMismatch:
            text.Add("the key of ").Add(server).Add(" matches no TlsPin");
            return;
        case TlsFault::Handshake:
        case TlsFault::None:
            break;
    }
    text.Add("the TLS handshake with ").Add(server).Add(" was refused or cut");
}

void DescribeTlsStep(const SessionFailure& failure, const char* reply, const char* server,
                     TextBuilder& text) {
    if (failure.cause == FailureCause::Tls) {
        // The same faults can strike either connection; the prefix tells the operator it was the
        // data connection and not the control connection.
        if (failure.step == FailedStep::DataTls) text.Add("data connection: ");
        DescribeTlsFault(failure.tlsFault, server, text);
        return;
    }
    const bool hasReply = reply != nullptr && reply[0] != '\0';
    const bool protection = failure.step == FailedStep::DataProtection;
    if (failure.cause == FailureCause::Rejected && hasReply) {
        text.Add(protection ? "the server refused protected data connections: "
                            : "the server offers no TLS: ");
        text.AddEscaped(reply);
        return;
    }
    DescribeLostConnection(failure.cause, protection ? "PBSZ/PROT" : "AUTH TLS", text);
}

}  // namespace

int ClassifyFailure(const SessionFailure& failure) {
    // A reply did arrive, though a refusing or unusable one. For User, Password, Passive and Query
    // this separates a server that said no from a connection that broke: PASS rejected gives
    // TOV_FAILURE_LOGIN_REFUSED, PASS timed out gives TOV_FAILURE_CONNECTION_LOST.
    const bool replied =
        failure.cause == FailureCause::Rejected || failure.cause == FailureCause::Unusable;
    switch (failure.step) {
        case FailedStep::ControlConnection:
            if (failure.cause == FailureCause::Refused) return TOV_FAILURE_CONNECTION_REFUSED;
            if (failure.cause == FailureCause::TimedOut) return TOV_FAILURE_CONNECTION_TIMED_OUT;
            return TOV_FAILURE_CONNECTION_FAILED;
        case FailedStep::Greeting:
            // Any reply code is taken as a greeting: a refused one carried none.
            return failure.cause == FailureCause::Rejected || failure.cause == FailureCause::TooLong
                       ? TOV_FAILURE_NOT_FTP_SERVER
                       : TOV_FAILURE_NO_GREETING;
        case FailedStep::User:
        case FailedStep::Password:
            return replied ? TOV_FAILURE_LOGIN_REFUSED : TOV_FAILURE_CONNECTION_LOST;
        case FailedStep::Passive:
            return replied ? TOV_FAILURE_PASSIVE_REFUSED : TOV_FAILURE_CONNECTION_LOST;
        case FailedStep::DataConnection:
            return TOV_FAILURE_DATA_CONNECTION;
        case FailedStep::Query:
            return replied ? TOV_FAILURE_QUERY_REFUSED : TOV_FAILURE_CONNECTION_LOST;
        case FailedStep::Transfer:
            // Unusable stands for a header announcing more records than were asked for, as
            // DescribeFailure words it; other causes count as data that stopped early.
            return failure.cause == FailureCause::Unusable ? TOV_FAILURE_BAD_RESPONSE
                                                           : TOV_FAILURE_TRANSFER_CUT;
        case FailedStep::Listing:
            return TOV_FAILURE_BAD_RESPONSE;
        case FailedStep::ListingBound:
            return TOV_FAILURE_TOO_MANY_RECORDS;
        case FailedStep::Tls:
        case FailedStep::DataProtection:
        case FailedStep::DataTls:
            return ClassifyTlsFailure(failure);
    }
    // The switch has no default, so a compiler can point out a step without a case; a value
    // outside the enumerators ends here.
    return TOV_FAILURE_CONNECTION_LOST;
}

const char* FailureReasonName(int reason) {
    // Indexed by the reason's value, so the order must follow the TOV_FAILURE_ constants, and a
    // new reason needs its name at its own position.
    static const char* const kNames[] = {
        "none",
        "bad arguments",
        "settings refused",
        "connection refused",
        "no connection within the limit",
        "connection failed",
        "no greeting",
        "not an FTP server",
        "login refused",
        "connection lost",
        "passive mode refused or unusable",
        "data connection failed",
        "transfer cut short",
        "query refused",
        "nothing found",
        "too many records for the array",
        "bad response",
        "TLS refused by the server",
        "TLS handshake failed",
        "server not trusted",
        "TLS unavailable",
    };
    constexpr int kCount = static_cast<int>(sizeof kNames / sizeof kNames[0]);
    // Both ends are checked because the reason is a plain int: with 21 names, 20 is the last valid
    // index, and 21 or -1 gives "unknown".
    return reason >= 0 && reason < kCount ? kNames[reason] : "unknown";
}

TextBuilder::TextBuilder(char* buffer, size_t size) : m_buffer(buffer), m_size(size) {
    if (m_size > 0) m_buffer[0] = '\0';
}

void TextBuilder::Put(char c) {
    // Keeps one byte for the NUL: in a buffer of 192, the 191st character is the last that fits
    // and later ones are dropped silently. Written as an addition, since m_size - 1 would wrap
    // around for size 0.
    if (m_length + 1 >= m_size) return;
    m_buffer[m_length++] = c;
    m_buffer[m_length] = '\0';
}

TextBuilder& TextBuilder::Add(const char* text) {
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) Put(*p);
    return *this;
}

TextBuilder& TextBuilder::Add(long long number) {
    char digits[24];
    int n = 0;
    // Negating in unsigned arithmetic also works for the smallest long long, whose positive
    // counterpart does not fit the signed type.
    unsigned long long value = number < 0 ? 0ULL - static_cast<unsigned long long>(number) : number;
    // Digits come out lowest first, so 120 is stored as 0, 2, 1 and then read backwards. The do
    // loop runs once for 0, which gives "0" rather than nothing.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (number < 0) Put('-');
    while (n > 0) Put(digits[--n]);
    return *this;
}

TextBuilder& TextBuilder::AddEscaped(const char* text) {
    static const char kHex[] = "0123456789abcdef";
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        // Drops a line end, not each CR or LF: in "530 No\r\n" the CR is followed by LF and the LF
        // by the NUL, so both go. A CR before an ordinary character stays and is shown as \x0d.
        if ((byte == '\r' || byte == '\n') && (p[1] == '\0' || p[1] == '\n')) continue;
        // The backslash is escaped too, so that a backslash in the output can only be the start of
        // an escaped byte.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            Put(*p);
            continue;
        }
        Put('\\');
        Put('x');
        // The high half comes first: byte 0xe9 gives e, then 9. Each character is put separately,
        // so a full buffer can cut an escape in the middle.
        Put(kHex[byte >> 4]);
        Put(kHex[byte & 0xf]);
    }
    return *this;
}

void DescribeFailure(const SessionFailure& failure, const char* reply, const char* server, int port,
                     TextBuilder& text) {
    const bool hasReply = reply != nullptr && reply[0] != '\0';
    switch (failure.step) {
        case FailedStep::ControlConnection:
            if (failure.cause == FailureCause::TimedOut) {
                // The time limits in these texts are fixed words, not read from the failure, so
                // they have to be kept in step with the session's timeouts.
                text.Add("no connection to ").Add(server).Add(":").Add(port).Add(" within 5 s");
            } else if (failure.cause == FailureCause::Refused) {
                text.Add("connection refused by ").Add(server).Add(":").Add(port);
            } else {
                text.Add("could not connect to ").Add(server).Add(":").Add(port);
                AddSystemError(failure.systemError, text);
            }
            return;
        case FailedStep::Greeting:
            if (hasReply) {
                text.Add("not an FTP server: ").AddEscaped(reply);
            } else if (failure.cause == FailureCause::TooLong) {
                text.Add("not an FTP server: its first reply was too long");
            } else if (failure.cause == FailureCause::Closed) {
                text.Add(server).Add(" closed the connection without a greeting");
            } else {
                text.Add("no greeting from ").Add(server).Add(":").Add(port).Add(" within 10 s");
            }
            return;
        case FailedStep::DataConnection:
            // Names the data connection's own port, since the port argument is the control
            // connection's.
            text.Add("the data connection to ").Add(server).Add(":").Add(failure.dataPort);
            text.Add(failure.cause == FailureCause::TimedOut ? " was not made within 5 s"
                                                             : " failed");
            AddSystemError(failure.systemError, text);
            text.Add(" (the server's passive port range must be reachable)");
            return;
        case FailedStep::Transfer:
            if (failure.cause == FailureCause::Unusable) {
                text.Add("the server announced ").Add(failure.announced).Add(" records");
                text.Add(", more than asked for");
            } else if (!failure.headerReceived) {
                // Without the header there is no announced count to report, so no numbers are
                // given.
                text.Add("the transfer was cut short before its header");
            } else {
                text.Add("the transfer was cut short after ").Add(failure.received).Add(" of ");
                text.Add(failure.announced).Add(" records");
            }
            return;
        case FailedStep::Listing:
            text.Add("the server's pages do not add up to the totals it reported");
            return;
        case FailedStep::ListingBound:
            text.Add("the server reported more records than MaxGroupEntries allows");
            return;
        case FailedStep::Tls:
        case FailedStep::DataProtection:
        case FailedStep::DataTls:
            DescribeTlsStep(failure, reply, server, text);
            return;
        default:
            break;
    }
    // The commands of the dialogue.
    const char* command = CommandOf(failure.step);
    if (hasReply) {
        // The reason picks the wording: a rejected USER reads "login refused (USER): ", while a
        // rejected PASV falls to the default and reads "PASV refused: ".
        switch (ClassifyFailure(failure)) {
            case TOV_FAILURE_LOGIN_REFUSED:
                text.Add("login refused (").Add(command).Add("): ");
                break;
            case TOV_FAILURE_QUERY_REFUSED:
                text.Add("the query was refused: ");
                break;
            default:
                text.Add(command).Add(failure.cause == FailureCause::Unusable ? " reply unusable: "
                                                                              : " refused: ");
                break;
        }
        // Quoted last, so that when the buffer runs out it is the reply that gets cut before the
        // explanation in front of it.
        text.AddEscaped(reply);
        return;
    }
    DescribeLostConnection(failure.cause, command, text);
}

}  // namespace tov
