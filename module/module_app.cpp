/*
 * Runs the start-up and clean-up steps it was given, with m_started tying them together: clean-up
 * follows only a start-up that succeeded.
 */
#include "module/module_app.h"

namespace tov {

CDllTovFtpCtrlApp::CDllTovFtpCtrlApp()
    : CDllTovFtpCtrlApp(StartSocketsLayer, ShowSocketInitFailure, StopSocketsLayer) {}

CDllTovFtpCtrlApp::CDllTovFtpCtrlApp(SocketInitFn init, FailureMessageFn message,
                                     SocketCleanupFn cleanup)
    : m_init(init), m_message(message), m_cleanup(cleanup) {}

bool CDllTovFtpCtrlApp::InitInstance() {
    if (m_init != nullptr && m_init()) {
        m_started = true;
        return true;
    }
    if (m_message != nullptr) m_message();
    return false;
}

void CDllTovFtpCtrlApp::ExitInstance() {
    if (!m_started) return;
    // Cleared before the clean-up, so a second ExitInstance does nothing.
    m_started = false;
    if (m_cleanup != nullptr) m_cleanup();
}

}  // namespace tov
