// An internal hook through which the layers of a call tell an observer what
// happens on the wire: each line sent (the PASS argument masked) and each
// reply line received, the steps of the dialogue, and why a step failed.
// The exports never install an observer, so without one every report is a
// single relaxed load and a branch. The observer is process-wide and meant
// for a program that links the library statically and runs one call at a
// time (tovftp); the shared library does not export it.
#pragma once

#include <cstdint>

#include "session/tls_fault.h"

namespace tov {

// The step of the dialogue that failed.
enum class FailedStep {
    ControlConnection,  // the TCP connection to the server
    Greeting,           // the server's first reply
    Tls,                // AUTH TLS and its 234, and the control connection's handshake
    User,               // USER and its 331
    Password,           // PASS and its 230
    DataProtection,     // PBSZ 0 and PROT P, each with its 200
    Passive,            // PASV and its 227
    DataConnection,     // the TCP connection to the port of the 227 reply
    Query,              // RETR and its 150
    DataTls,            // the data connection's handshake, after the 150
    Transfer,           // the response header and records on the data connection
    Listing,            // a group listing whose pages do not add up to their totals
    ListingBound,       // a group listing that would pass MaxGroupEntries
};

// How it failed.
enum class FailureCause {
    Refused,       // connection refused
    TimedOut,      // no connection within 5 s, or nothing received for 10 s
    Closed,        // the server closed the connection
    Error,         // any other socket error
    Rejected,      // a reply with another code than the step needs (reply attached)
    Unusable,      // a reply with the right code that cannot be used (reply attached)
    TooLong,       // a reply longer than the reply reader takes
    NotConnected,  // an earlier failure had closed the control connection already
    Tls,           // TLS failed: tlsFault says how
};

struct SessionFailure {
    FailedStep step;
    FailureCause cause;
    // The last line of the reply that was refused, CR LF included; or null.
    const char* reply = nullptr;
    // Transfer: whether the header arrived, the records it announced and
    // how many came in full before the cut.
    bool headerReceived = false;
    uint32_t announced = 0;
    uint32_t received = 0;
    // DataConnection: the port of the 227 reply.
    uint16_t dataPort = 0;
    // ControlConnection, DataConnection: the platform's error number for
    // the failed attempt (errno, or WSAGetLastError), 0 when not known.
    int systemError = 0;
    // Cause Tls: what went wrong.
    TlsFault tlsFault = TlsFault::None;
};

struct TlsPeerInfo;

// Longest part of a refused reply that a captured failure keeps.
inline constexpr int kCapturedReplySize = 128;

// The first failure reported on one thread while a capture is armed there.
// Kept for the exports, which tell a host why its last call failed; unlike
// the observer it is per thread, so calls on other threads never meet it.
struct CapturedFailure {
    bool captured = false;
    SessionFailure failure{FailedStep::ControlConnection, FailureCause::Error};
    // The refused reply's last line, cut to fit; failure.reply is null.
    char reply[kCapturedReplySize] = {};
};

// Arms capture (or disarms it, with null) for the calling thread. The
// capture must outlive its arming.
void CaptureThreadFailures(CapturedFailure* capture);

// Steps that went well, in the order they happen.
enum class SessionStep {
    ControlConnected,
    LoggedIn,
    DataConnected,
    TransferStarted,  // 150 received
    // A query exchange read its response: `count` records stored of the
    // `total` the server reported.
    ExchangeDone,
};

class SessionObserver {
public:
    virtual ~SessionObserver() = default;
    // A command line as sent, CR LF included; a PASS line arrives as "PASS ****".
    virtual void LineSent(const char* line) = 0;
    // A complete reply line as received, CR LF included.
    virtual void LineReceived(const char* line) = 0;
    virtual void StepDone(SessionStep step, int32_t count, int32_t total) = 0;
    virtual void StepFailed(const SessionFailure& failure) = 0;
    // A TLS handshake succeeded on the control connection or on a data
    // connection. Observers that do not show TLS leave it alone.
    virtual void TlsEstablished(const TlsPeerInfo& /*peer*/, bool /*dataConnection*/) {}
};

// Installs observer for every later call in the process; null removes it.
void SetSessionObserver(SessionObserver* observer);

// The observer installed, or null.
SessionObserver* ActiveSessionObserver();

// Reports through the active observer, if any.
void ReportLineSent(const char* line);
void ReportLineReceived(const char* line);
void ReportStep(SessionStep step, int32_t count = 0, int32_t total = 0);
void ReportFailure(const SessionFailure& failure);
void ReportTlsEstablished(const TlsPeerInfo& peer, bool dataConnection);
inline void ReportFailure(FailedStep step, FailureCause cause, const char* reply = nullptr) {
    SessionFailure failure{step, cause};
    failure.reply = reply;
    ReportFailure(failure);
}

}  // namespace tov
