// The session's TLS steps (RFC 4217): AUTH TLS and the control connection's
// handshake before the login, PBSZ 0 and PROT P after it, a handshake on
// each data connection, and the I/O of both connections through TLS once
// it is up. With TLS off, none of this sends or receives anything.
#include <cstdio>

#include "session/ftp_ctrl.h"
#include "session/socket_primitives.h"

namespace tov {
namespace {

constexpr int kReplyTlsAccepted = 234;
constexpr int kReplyCommandOk = 200;

void ReportTlsFailure(FailedStep step, TlsFault fault) {
    SessionFailure failure{step, FailureCause::Tls};
    failure.tlsFault = fault;
    ReportFailure(failure);
}

}  // namespace

bool CFtpCtrl::UsesTls() const {
    return m_tlsSettings != nullptr && m_tlsSettings->mode == TlsMode::Required;
}

bool CFtpCtrl::PrepareTls() {
    const TlsFault fault = m_tlsClient.Prepare(*m_tlsSettings);
    if (fault == TlsFault::None) return true;
    if (fault == TlsFault::LibraryMissing) {
        // The debug output's one line that no server sent: without it an
        // operator could not tell a missing package from a refusing server.
        char line[160];
        (void)std::snprintf(line, sizeof line, "TLS is required but %s cannot be loaded\r\n",
                            TlsClient::LibraryName());
        m_debugOutput.WriteLine(line);
    }
    ReportTlsFailure(FailedStep::Tls, fault);
    return false;
}

bool CFtpCtrl::SecureControl() {
    char reply[kLineBufferSize];
    if (!CommandStep(FailedStep::Tls, "AUTH TLS\r\n", kReplyTlsAccepted, reply)) return false;
    // Bytes after the 234 came in clear, ahead of the handshake: nothing a
    // server may send there, and nothing the session could trust.
    if (m_replyReader.HasPending()) {
        ReportTlsFailure(FailedStep::Tls, TlsFault::Handshake);
        return false;
    }
    TlsPeerInfo peer;
    const bool observed = ActiveSessionObserver() != nullptr;
    const TlsFault fault = m_ctrlTls.Handshake(m_tlsClient, m_ctrlSocket, m_serverAddr, nullptr,
                                               observed ? &peer : nullptr);
    if (fault != TlsFault::None) {
        ReportTlsFailure(FailedStep::Tls, fault);
        return false;
    }
    if (observed) ReportTlsEstablished(peer, false);
    return true;
}

bool CFtpCtrl::ProtectDataStepByStep() {
    char reply[kLineBufferSize];
    return CommandStep(FailedStep::DataProtection, "PBSZ 0\r\n", kReplyCommandOk, reply) &&
           CommandStep(FailedStep::DataProtection, "PROT P\r\n", kReplyCommandOk, reply);
}

bool CFtpCtrl::ProtectDataConnection() {
    if (!UsesTls()) return true;
    TlsPeerInfo peer;
    const bool observed = ActiveSessionObserver() != nullptr;
    const TlsFault fault = m_dataTls.Handshake(m_tlsClient, m_dataSocket, m_serverAddr, &m_ctrlTls,
                                               observed ? &peer : nullptr);
    if (fault != TlsFault::None) {
        ReportTlsFailure(FailedStep::DataTls, fault);
        return false;
    }
    if (observed) ReportTlsEstablished(peer, true);
    return true;
}

int CFtpCtrl::RecvData(char* buf, int len) {
    if (!m_dataTls.Active()) return RecvExact(m_dataSocket, buf, len, m_stepDeadline);
    return StepTimeLeft() ? TlsRecvExact(m_dataTls, buf, len) : 0;
}

void CFtpCtrl::EndDataSend() {
    if (m_dataTls.Active()) m_dataTls.Shutdown();
    ShutdownSend(m_dataSocket);
}

int CFtpCtrl::SendControl(const char* data, int len) {
    if (!m_ctrlTls.Active()) return SendAll(m_ctrlSocket, data, len, m_stepDeadline);
    return StepTimeLeft() ? TlsSendAll(m_ctrlTls, data, len) : 0;
}

IoResult CFtpCtrl::ReceiveControl(char* buf, int len) {
    if (!m_ctrlTls.Active()) return RecvSomeBy(m_ctrlSocket, buf, len, m_stepDeadline);
    return StepTimeLeft() ? m_ctrlTls.Receive(buf, len) : IoResult{IoStatus::Failed, 0};
}

// Under TLS the step's deadline is checked before each whole send or
// receive rather than inside OpenSSL or Schannel: a step may then outlast
// its deadline by at most one silence limit of the socket (10 s).
bool CFtpCtrl::StepTimeLeft() const {
    if (!m_stepDeadline.IsSet() || m_stepDeadline.Remaining() > 0) return true;
    MarkIoTimedOut();
    return false;
}

}  // namespace tov
