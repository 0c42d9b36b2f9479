// The module object: its start-up runs once when the library is loaded and
// can refuse the load. Its one duty is starting the sockets layer.
#pragma once

namespace tov {

// Text of string resource 101, shown when the sockets layer cannot start.
inline constexpr const char* kSocketInitFailedText = "Windows sockets initialization failed.";
inline constexpr int IDS_SOCKET_INIT_FAILED = 101;

// The platform's own start-up steps, defined once per platform
// (module_platform_posix.cpp, or the Windows module files).
// Starts the sockets layer for the process; true on success.
bool StartSocketsLayer();
// Releases what StartSocketsLayer took, at unload.
void StopSocketsLayer();
// Tells the user that the sockets layer could not start: a message box with
// only an OK button on Windows.
void ShowSocketInitFailure();

class CDllTovFtpCtrlApp {
public:
    // Starts the sockets layer; true on success.
    using SocketInitFn = bool (*)();
    // Tells the user that start-up failed (a message box with only OK on Windows).
    using FailureMessageFn = void (*)();
    // Undoes a successful SocketInitFn.
    using SocketCleanupFn = void (*)();

    // Uses the platform's own steps.
    CDllTovFtpCtrlApp();
    // Injected steps, for tests; a null cleanup means nothing to undo.
    CDllTovFtpCtrlApp(SocketInitFn init, FailureMessageFn message,
                      SocketCleanupFn cleanup = nullptr);
    virtual ~CDllTovFtpCtrlApp() = default;
    CDllTovFtpCtrlApp(const CDllTovFtpCtrlApp&) = delete;
    CDllTovFtpCtrlApp& operator=(const CDllTovFtpCtrlApp&) = delete;

    // True lets the load go on; false makes it fail, after the failure
    // message has been shown once.
    virtual bool InitInstance();
    // Undoes what InitInstance set up, at unload (or after a refused load).
    virtual void ExitInstance();

private:
    SocketInitFn m_init;
    FailureMessageFn m_message;
    SocketCleanupFn m_cleanup;
    bool m_started = false;
};

}  // namespace tov
