/*
 * Turns the calls that the library makes on its session observer into timed lines on the error
 * stream, and keeps the first failure and the seconds of a slow login for the caller to ask for
 * afterwards. The constructor registers the object and the destructor clears that registration, so
 * it has to live as long as the calls it watches. Note drops its text unless verbose is set, while
 * the failure, the login time and the exchange callback work either way.
 */
#include "tools/tool_observer.h"

#include <cstdio>
#include <utility>

#include "session/tls_channel.h"
#include "session/tls_pin.h"
#include "tools/query_text.h"
#include "tools/safe_text.h"

namespace tov::tools {
namespace {

// ExchangeDone leaves the switch for the final return; StepDone writes that step itself, with its
// counts.
const char* StepText(SessionStep step) {
    switch (step) {
        case SessionStep::ControlConnected:
            return "control connection made";
        case SessionStep::LoggedIn:
            return "logged in";
        case SessionStep::DataConnected:
            return "data connection made";
        case SessionStep::TransferStarted:
            return "transfer started";
        case SessionStep::ExchangeDone:
            break;
    }
    return "exchange done";
}

}  // namespace

ToolObserver::ToolObserver(std::ostream& err, bool verbose, std::string where)
    : m_err(err),
      m_verbose(verbose),
      m_where(std::move(where)),
      m_start(std::chrono::steady_clock::now()) {
    SetSessionObserver(this);
}

ToolObserver::~ToolObserver() { SetSessionObserver(nullptr); }

void ToolObserver::Note(const std::string& text) {
    if (!m_verbose) return;
    const double millis =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start)
            .count();
    char stamp[32];
    (void)std::snprintf(stamp, sizeof stamp, "%9.1f ms  ", millis);
    // Flushed at once so that a line is visible while the next step is still waiting.
    m_err << "tovftp: " << stamp << text << '\n' << std::flush;
}

void ToolObserver::WriteLine(const char* direction, const char* line) {
    Note(std::string(direction) + EscapeControls(WithoutLineEnd(line != nullptr ? line : "")));
}

void ToolObserver::LineSent(const char* line) {
    const std::string sent = line != nullptr ? line : "";
    // Measured before the query test and without regard to verbose, so quiet runs notice a slow
    // login too.
    if (sent.compare(0, 5, "PASS ") == 0) m_passSent = std::chrono::steady_clock::now();
    if (const auto query = DescribeQueryLine(sent)) {
        Note("-> " + *query);
        return;
    }
    WriteLine("-> ", line);
}

void ToolObserver::LineReceived(const char* line) {
    if (m_passSent) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - *m_passSent).count();
        // Only the first line after PASS is timed. An answer after 2.5 s is kept, one after 1.9 s
        // is not.
        m_passSent.reset();
        if (seconds >= kSlowLoginSeconds) m_slowLoginSeconds = seconds;
    }
    WriteLine("<- ", line);
}

void ToolObserver::StepDone(SessionStep step, int32_t count, int32_t total) {
    if (step == SessionStep::ExchangeDone) {
        Note("exchange done: " + std::to_string(count) + " records received, total " +
             std::to_string(total));
        // The callback is empty until OnExchangeDone sets it, and calling an empty std::function
        // throws.
        if (m_exchangeDone) m_exchangeDone(count, total);
        return;
    }
    Note(StepText(step));
}

void ToolObserver::TlsEstablished(const TlsPeerInfo& peer, bool dataConnection) {
    if (!m_verbose) return;
    const std::string protocol = std::string(peer.version) + ", " + peer.cipher;
    if (dataConnection) {
        Note("data connection: TLS " + protocol +
             (peer.resumed ? ", session resumed" : ", new session"));
        return;
    }
    char pin[kTlsPinTextSize];
    FormatTlsPin(peer.pin, pin);
    Note("TLS " + protocol);
    Note("certificate " + EscapeControls(peer.subject));
    Note(std::string("valid from ") + peer.notBefore + " to " + peer.notAfter);
    Note(std::string("key pin (TlsPin) ") + pin);
}

void ToolObserver::StepFailed(const SessionFailure& failure) {
    FailureRecord record = RecordFailure(failure);
    if (m_verbose) Note("failed: " + FailureText(record, m_where));
    // Moved last, since Note still needs the record; later failures are written but do not replace
    // the first.
    if (!m_firstFailure) m_firstFailure = std::move(record);
}

}  // namespace tov::tools
