/*
 * Turns a failure reported by a session into the single line printed for it. RecordFailure copies
 * the report first, because the reply it points to belongs to the reporter, and makes that reply
 * printable. FailureText then picks the sentence, by the step that failed and within it by the
 * cause. Steps that send a command share CommandCause, the TLS steps go through TlsStepText, and a
 * cause without wording of its own ends in a general sentence. Nothing is kept between calls.
 */
#include "tools/failure_text.h"

#include <cstdint>

#include "tools/safe_text.h"

namespace tov::tools {
namespace {

std::string Host(const std::string& where) { return where.substr(0, where.rfind(':')); }

// Null for a step outside these four. CommandCause and the string joins in FailureText need a real
// string, so call this only for steps listed here; FailureText does so for User and Password.
const char* CommandOf(FailedStep step) {
    switch (step) {
        case FailedStep::User:
            return "USER";
        case FailedStep::Password:
            return "PASS";
        case FailedStep::Passive:
            return "PASV";
        case FailedStep::Query:
            return "RETR";
        default:
            return nullptr;
    }
}

// How a command's exchange ended when no usable reply came.
std::string CommandCause(FailureCause cause, const char* command, const std::string& where) {
    const std::string name = command;
    switch (cause) {
        case FailureCause::TimedOut:
            // The 10 s is fixed text, not a value carried by the failure, so it has to be changed
            // together with the wait it describes. The same goes for the 5 s and 10 s in
            // FailureText.
            return "no reply to " + name + " within 10 s";
        case FailureCause::Closed:
            return where + " closed the connection after " + name;
        case FailureCause::TooLong:
            return "the reply to " + name + " was too long";
        case FailureCause::NotConnected:
            return "no control connection left for " + name + " (an earlier step failed)";
        // Named one by one instead of under a default, so that a compiler which checks enum
        // switches can point out a newly added cause.
        case FailureCause::Tls:
        case FailureCause::Refused:
        case FailureCause::Error:
        case FailureCause::Rejected:
        case FailureCause::Unusable:
            break;
    }
    return "the control connection to " + where + " failed during " + name;
}

// Unusable is tested first because there the announced number is itself the trouble, however much
// has arrived. Otherwise 3 records received of 10 announced reads "cut short after 3 of 10
// records".
std::string TransferText(const SessionFailure& failure) {
    if (failure.cause == FailureCause::Unusable) {
        return "the server announced " + std::to_string(failure.announced) +
               " records, far more than asked for";
    }
    if (!failure.headerReceived) return "the transfer was cut short before its header";
    return "the transfer was cut short after " + std::to_string(failure.received) + " of " +
           std::to_string(failure.announced) + " records";
}

// Each TLS fault in the words an operator can act on.
std::string TlsFaultText(TlsFault fault, const std::string& where) {
    switch (fault) {
        case TlsFault::LibraryMissing:
            return "TLS is required but the system's TLS library cannot be loaded";
        case TlsFault::Setup:
            return "TLS could not be set up (is TlsCaFile a readable PEM file?)";
        case TlsFault::Handshake:
            return "the TLS handshake with " + where + " was refused or cut";
        case TlsFault::Untrusted:
            return "the certificate of " + where + " is not trusted (TlsCaFile or TlsPin)";
        case TlsFault::AddressMismatch:
            return "the certificate of " + where + " does not name its address";
        case TlsFault::Expired:
            return "the certificate of " + where + " is expired or not yet valid";
        case TlsFault::PinMismatch:
            return "the key of " + where + " matches no TlsPin";
        case TlsFault::None:
            break;
    }
    // Reached when the cause is Tls but no particular fault was recorded.
    return "TLS failed";
}

std::string TlsStepText(const SessionFailure& failure, const std::string& reply,
                        const std::string& where) {
    // The same TLS faults can strike either connection; the prefix tells the reader that it was
    // the data connection.
    const bool data = failure.step == FailedStep::DataTls;
    if (failure.cause == FailureCause::Tls) {
        return (data ? "data connection: " : "") + TlsFaultText(failure.tlsFault, where);
    }
    if (failure.step == FailedStep::DataProtection) {
        if (failure.cause == FailureCause::Rejected) {
            return "the server refused protected data connections: " + reply;
        }
        return CommandCause(failure.cause, "PBSZ/PROT", where);
    }
    if (failure.cause == FailureCause::Rejected) return "the server offers no TLS: " + reply;
    return CommandCause(failure.cause, "AUTH TLS", where);
}

}  // namespace

// The line end goes before the escaping: in the other order "530 Denied\r\n" would keep a visible
// "\x0D\x0A" at its end. A null reply leaves the record's reply empty.
FailureRecord RecordFailure(const SessionFailure& failure) {
    FailureRecord record;
    record.failure = failure;
    // The copied pointer would dangle once the reporter's buffer is gone, so the text lives on
    // only in record.reply.
    record.failure.reply = nullptr;
    if (failure.reply != nullptr) {
        record.reply = EscapeControls(WithoutLineEnd(failure.reply));
    }
    return record;
}

// Expects a record made by RecordFailure: the reply is put into the line as it stands, with no
// further escaping. It is quoted only for causes where the server did answer.
std::string FailureText(const FailureRecord& record, const std::string& where) {
    const SessionFailure& failure = record.failure;
    const std::string& reply = record.reply;
    switch (failure.step) {
        case FailedStep::ControlConnection:
            if (failure.cause == FailureCause::Refused) return "connection refused by " + where;
            if (failure.cause == FailureCause::TimedOut) {
                return "no connection to " + where + " within 5 s";
            }
            return "could not connect to " + where;
        case FailedStep::Greeting:
            if (failure.cause == FailureCause::TimedOut) {
                return "no greeting from " + where + " within 10 s";
            }
            if (failure.cause == FailureCause::Closed) {
                return where + " closed the connection without a greeting";
            }
            if (failure.cause == FailureCause::Rejected) return "greeting not understood: " + reply;
            return "no greeting from " + where;
        case FailedStep::Tls:
        case FailedStep::DataProtection:
        case FailedStep::DataTls:
            return TlsStepText(failure, reply, where);
        case FailedStep::User:
        case FailedStep::Password:
            if (failure.cause == FailureCause::Rejected) {
                return std::string("login refused (") + CommandOf(failure.step) + "): " + reply;
            }
            return CommandCause(failure.cause, CommandOf(failure.step), where);
        case FailedStep::Passive:
            if (failure.cause == FailureCause::Rejected) return "PASV refused: " + reply;
            if (failure.cause == FailureCause::Unusable) return "PASV reply unusable: " + reply;
            return CommandCause(failure.cause, "PASV", where);
        case FailedStep::DataConnection: {
            const std::string data = Host(where) + ":" + std::to_string(failure.dataPort);
            if (failure.cause == FailureCause::Refused) {
                return "the data connection to " + data + " was refused";
            }
            if (failure.cause == FailureCause::TimedOut) {
                return "no data connection to " + data + " within 5 s";
            }
            return "the data connection to " + data + " could not be made";
        }
        case FailedStep::Query:
            if (failure.cause == FailureCause::Rejected) return "the query was refused: " + reply;
            return CommandCause(failure.cause, "RETR", where);
        case FailedStep::Transfer:
            return TransferText(failure);
        case FailedStep::Listing:
            return "the server's pages do not add up to the totals it reported";
        case FailedStep::ListingBound:
            return "the server reported more records than MaxGroupEntries allows";
    }
    // Catches a step value that matches no case above, so the caller gets a sentence even then.
    return "the lookup failed";
}

}  // namespace tov::tools
