// The module object: its start-up runs once when the library is loaded and
// can refuse the load. Its one duty is starting the sockets layer.
#pragma once

namespace tov {

// Text of string resource 101, shown when the sockets layer cannot start.
inline constexpr const char* kSocketInitFailedText = "Windows sockets initialization failed.";
inline constexpr int IDS_SOCKET_INIT_FAILED = 101;

class CDllTovFtpCtrlApp {
public:
    // Starts the sockets layer; true on success.
    using SocketInitFn = bool (*)();
    // Tells the user that start-up failed (a message box with only OK on Windows).
    using FailureMessageFn = void (*)();

    CDllTovFtpCtrlApp();
    explicit CDllTovFtpCtrlApp(SocketInitFn init, FailureMessageFn message);
    virtual ~CDllTovFtpCtrlApp() = default;

    // True lets the load go on; false makes it fail.
    virtual bool InitInstance();
    // Undoes what InitInstance set up, at unload.
    virtual void ExitInstance();

private:
    SocketInitFn m_init;
    FailureMessageFn m_message;
    bool m_started = false;
};

}  // namespace tov
