// Pointers kept per thread, one per purpose. Where the compiler's
// thread-local storage is native they are thread_local; mingw-w64 emulates
// it with a semaphore and a TLS index that an unloaded DLL never gives back
// (one handle lost per load), so on Windows each slot is a TLS index of its
// own, taken when the module loads and freed when it unloads.
#pragma once

namespace tov {

enum class ThreadSlot {
    FailureCapture,  // the session's CapturedFailure of the call under way
    FailureScope,    // the lookup layer's CallFailureScope of the call under way
    LastFailure,     // the lookup layer's record of the thread's last failure
    Count,
};

void* GetThreadSlot(ThreadSlot slot);
void SetThreadSlot(ThreadSlot slot, void* value);

}  // namespace tov
