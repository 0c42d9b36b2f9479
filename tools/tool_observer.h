// tovftp's observer of the library's layers: keeps the first failure they
// report, tells the listing when a page has arrived, and with --verbose
// writes the dialogue both ways (the password masked by the library) and
// each step with the time since the call began.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "session/session_observer.h"
#include "tools/failure_text.h"

namespace tov::tools {

class ToolObserver : public SessionObserver {
public:
    // Installs itself for the calls that follow; the destructor removes it.
    ToolObserver(std::ostream& err, bool verbose, std::string where);
    ~ToolObserver() override;
    ToolObserver(const ToolObserver&) = delete;
    ToolObserver& operator=(const ToolObserver&) = delete;

    // Called when a query exchange has read its response.
    void OnExchangeDone(std::function<void(int32_t stored, int32_t total)> callback) {
        m_exchangeDone = std::move(callback);
    }
    // With --verbose: writes text as a step at the time it happens.
    void Note(const std::string& text);

    const std::optional<FailureRecord>& FirstFailure() const { return m_firstFailure; }
    // Seconds the answer to PASS took when they were many (a server that
    // throttles logins from this address answers late), else nothing.
    std::optional<double> SlowLogin() const { return m_slowLoginSeconds; }
    static constexpr double kSlowLoginSeconds = 2.0;

    void LineSent(const char* line) override;
    void LineReceived(const char* line) override;
    void StepDone(SessionStep step, int32_t count, int32_t total) override;
    void StepFailed(const SessionFailure& failure) override;
    void TlsEstablished(const TlsPeerInfo& peer, bool dataConnection) override;

private:
    void WriteLine(const char* direction, const char* line);

    std::ostream& m_err;
    bool m_verbose;
    std::string m_where;
    std::chrono::steady_clock::time_point m_start;
    std::optional<FailureRecord> m_firstFailure;
    std::optional<std::chrono::steady_clock::time_point> m_passSent;
    std::optional<double> m_slowLoginSeconds;
    std::function<void(int32_t, int32_t)> m_exchangeDone;
};

}  // namespace tov::tools
