// The calling thread's last failure, as TOVGetLastFailure hands it out.
// A scope lives on the stack of one call: it arms the session's per-thread
// capture, takes the lookup layer's own refusals, and at the end of the call
// leaves the reason and its text in thread-local storage. Nothing is
// allocated and the password is never kept.
#pragma once

#include "session/session_observer.h"

namespace tov {

enum class SettingsProblem;

// Room for the text of one failure, its NUL included.
inline constexpr int kFailureTextSize = 192;

class CallFailureScope {
public:
    CallFailureScope();
    ~CallFailureScope();
    CallFailureScope(const CallFailureScope&) = delete;
    CallFailureScope& operator=(const CallFailureScope&) = delete;

    // The call ends with `result`: records why on the calling thread (no
    // failure for 0) and returns result. `password`, when not empty, is
    // masked wherever the server's reply repeats it.
    int Finish(int result, const char* server, int port, const char* password);

    // The reason and text Finish recorded.
    int Reason() const;
    const char* Text() const;

private:
    friend void RefuseCall(int reason, const char* text);
    friend void RefuseSettings(SettingsProblem problem);
    CapturedFailure m_capture;
    int m_refusal = 0;
    const char* m_refusalText = nullptr;
    CallFailureScope* m_outer;
};

// The lookup layer's own refusal of the call under way on this thread (the
// first one counts). `text` must be static. Nothing happens without a scope.
void RefuseCall(int reason, const char* text);
// The settings refused the call.
void RefuseSettings(SettingsProblem problem);

// The calling thread's last failure: its reason, and its text in `text`.
int LastFailure(char* text, int textSize);

// Windows: releases the calling thread's record (the DLL calls it when a
// thread ends and when it is unloaded). Elsewhere the record is
// thread_local and this does nothing.
void ReleaseThreadFailure();

}  // namespace tov
