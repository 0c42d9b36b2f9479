/*
 * Passes the events of a session to one process-wide observer, and keeps the first failure for the
 * thread that armed a capture. The two are independent: ReportFailure serves both, and a capture
 * works with no observer installed. The observer is borrowed, so replacing it deletes nothing.
 */
#include "session/session_observer.h"

#include <atomic>
#include <cstring>

#include "session/ftp_ctrl.h"
#include "session/thread_slot.h"

namespace tov {
namespace {

std::atomic<SessionObserver*> g_observer{nullptr};

constexpr char kPassPrefix[] = "PASS ";

}  // namespace

void SetSessionObserver(SessionObserver* observer) {
    // Pairs with the acquire load below: a thread that sees the pointer also sees what was written
    // to the observer before this store.
    g_observer.store(observer, std::memory_order_release);
}

SessionObserver* ActiveSessionObserver() { return g_observer.load(std::memory_order_acquire); }

void ReportLineSent(const char* line) {
    SessionObserver* observer = ActiveSessionObserver();
    if (observer == nullptr || line == nullptr) return;
    // A pipelined send carries several command lines. Each is reported on
    // its own, so that the password's line is masked wherever it stands:
    // the password never leaves the session, not even to the observer.
    char one[kLineBufferSize];  // a command line, its NUL included
    const char* start = line;
    while (*start != '\0') {
        const char* end = std::strchr(start, '\n');
        // Counts the line feed, so "USER a\r\nPASS b\r\n" gives 8 and the next round starts at
        // PASS. A last piece without a line feed runs to the NUL, which ends the loop.
        const size_t length =
            end != nullptr ? static_cast<size_t>(end - start) + 1 : std::strlen(start);
        if (std::strncmp(start, kPassPrefix, sizeof kPassPrefix - 1) == 0) {
            observer->LineSent("PASS ****\r\n");
        } else {
            // An overlong line is cut for the observer, but start still moves by the full length,
            // so its tail is not reported as another line.
            const size_t kept = length < sizeof one ? length : sizeof one - 1;
            std::memcpy(one, start, kept);
            one[kept] = '\0';
            observer->LineSent(one);
        }
        start += length;
    }
}

void ReportLineReceived(const char* line) {
    if (SessionObserver* observer = ActiveSessionObserver()) observer->LineReceived(line);
}

void ReportStep(SessionStep step, int32_t count, int32_t total) {
    if (SessionObserver* observer = ActiveSessionObserver()) observer->StepDone(step, count, total);
}

void CaptureThreadFailures(CapturedFailure* capture) {
    SetThreadSlot(ThreadSlot::FailureCapture, capture);
}

void ReportFailure(const SessionFailure& failure) {
    auto* capture = static_cast<CapturedFailure*>(GetThreadSlot(ThreadSlot::FailureCapture));
    // Arming does not clear this flag, so a capture used again keeps its old failure unless the
    // caller resets it.
    if (capture != nullptr && !capture->captured) {
        // Later failures follow from the first one.
        capture->captured = true;
        capture->failure = failure;
        // The pointer refers to the reporter's buffer, which may be gone when the capture is read;
        // the text is copied instead, at most 127 bytes and a NUL.
        capture->failure.reply = nullptr;
        capture->reply[0] = '\0';
        if (failure.reply != nullptr) {
            const size_t length = strnlen(failure.reply, sizeof capture->reply - 1);
            std::memcpy(capture->reply, failure.reply, length);
            capture->reply[length] = '\0';
        }
    }
    // Unlike the capture, the observer gets later failures too, with the original reply pointer.
    if (SessionObserver* observer = ActiveSessionObserver()) observer->StepFailed(failure);
}

void ReportTlsEstablished(const TlsPeerInfo& peer, bool dataConnection) {
    if (SessionObserver* observer = ActiveSessionObserver()) {
        observer->TlsEstablished(peer, dataConnection);
    }
}

}  // namespace tov
