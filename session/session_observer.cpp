#include "session/session_observer.h"

#include <atomic>
#include <cstring>

namespace tov {
namespace {

std::atomic<SessionObserver*> g_observer{nullptr};

constexpr char kPassPrefix[] = "PASS ";

}  // namespace

void SetSessionObserver(SessionObserver* observer) {
    g_observer.store(observer, std::memory_order_release);
}

SessionObserver* ActiveSessionObserver() { return g_observer.load(std::memory_order_acquire); }

void ReportLineSent(const char* line) {
    SessionObserver* observer = ActiveSessionObserver();
    if (observer == nullptr || line == nullptr) return;
    // The password never leaves the session, not even to the observer.
    if (std::strncmp(line, kPassPrefix, sizeof kPassPrefix - 1) == 0) {
        observer->LineSent("PASS ****\r\n");
        return;
    }
    observer->LineSent(line);
}

void ReportLineReceived(const char* line) {
    if (SessionObserver* observer = ActiveSessionObserver()) observer->LineReceived(line);
}

void ReportStep(SessionStep step, int32_t count, int32_t total) {
    if (SessionObserver* observer = ActiveSessionObserver()) observer->StepDone(step, count, total);
}

void ReportFailure(const SessionFailure& failure) {
    if (SessionObserver* observer = ActiveSessionObserver()) observer->StepFailed(failure);
}

}  // namespace tov
