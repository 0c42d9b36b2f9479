#include "session/ftp_ctrl.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "session/command_format.h"
#include "session/owned_text.h"
#include "session/reply_parser.h"
#include "session/secure_wipe.h"
#include "session/socket_primitives.h"
#include "session/transfer_replies.h"

namespace tov {

namespace {

void WriteReplyLine(const char* line, void* context) {
    static_cast<const DebugOutput*>(context)->WriteLine(line);
    ReportLineReceived(line);
}

FailureCause CauseOf(ConnectFailure failure) {
    switch (failure) {
        case ConnectFailure::Refused:
            return FailureCause::Refused;
        case ConnectFailure::TimedOut:
            return FailureCause::TimedOut;
        case ConnectFailure::None:
        case ConnectFailure::Other:
            break;
    }
    return FailureCause::Error;
}

// Overwrites a secret before its memory goes back to the heap.
void WipeAndFree(char* text) {
    if (text == nullptr) return;
    SecureWipe(text, std::strlen(text));
    std::free(text);
}

// 0.0.0.0 and 255.255.255.255 name no host: Linux takes the first for a
// local address and would reach a server on this machine.
bool NamesAServer(const in_addr& address) {
    return address.s_addr != htonl(INADDR_ANY) && address.s_addr != htonl(INADDR_BROADCAST);
}

// A credential goes into one command line: a CR or LF in it would end that
// line early and start another command of the caller's choosing.
bool IsSafeArgument(const char* text) {
    return text != nullptr && std::strpbrk(text, "\r\n") == nullptr;
}

}  // namespace

CFtpCtrl::CFtpCtrl() = default;

CFtpCtrl::~CFtpCtrl() {
    CloseControl();
    CloseData();
    ReleaseCredentials();
}

void CFtpCtrl::BeginStep() {
    m_stepDeadline = Deadline::After(kStepLimitMilliseconds).Earlier(m_callDeadline);
}

void CFtpCtrl::CloseControl() {
    m_ctrlTls.Close();
    if (m_ctrlSocket != kNoSocket) {
        CloseSocket(m_ctrlSocket);
        m_ctrlSocket = kNoSocket;
    }
    // Bytes kept from a closed connection belong to no later reply, and
    // nothing more is owed on it.
    m_replyReader.Reset();
    m_closingReplyOwed = false;
    m_passiveRequested = false;
    m_passiveAnswered = false;
}

void CFtpCtrl::CloseData() {
    m_dataTls.Close();
    if (m_dataSocket != kNoSocket) {
        CloseSocket(m_dataSocket);
        m_dataSocket = kNoSocket;
    }
}

void CFtpCtrl::ReleaseCredentials() {
    WipeAndFree(m_user);
    m_user = nullptr;
    WipeAndFree(m_password);
    m_password = nullptr;
}

void CFtpCtrl::Disconnect() {
    CloseControl();
    CloseData();
    ReleaseCredentials();
}

bool CFtpCtrl::Connect(const char* host, int port, const char* user, const char* password) {
    Disconnect();
    m_pipelinedCommandsDropped = false;

    std::memset(&m_serverAddr, 0, sizeof m_serverAddr);
    std::memset(&m_dataAddr, 0, sizeof m_dataAddr);
    m_serverAddr.sin_family = AF_INET;
    m_serverAddr.sin_port = htons(static_cast<uint16_t>(port));
    // Only a dotted IPv4 address is accepted; no name is ever looked up.
    if (!ParseIPv4Address(host, &m_serverAddr.sin_addr)) return false;
    if (!NamesAServer(m_serverAddr.sin_addr)) return false;
    if (!IsSafeArgument(user) || !IsSafeArgument(password)) return false;

    m_user = DuplicateText(user);
    m_password = DuplicateText(password);
    if (m_user == nullptr || m_password == nullptr) return false;

    // Without a usable TLS library nothing is sent at all.
    if (UsesTls() && !PrepareTls()) return false;

    m_ctrlSocket = CreateTcpSocket();
    ConnectFailure connectFailure = ConnectFailure::Other;
    if (m_ctrlSocket == kNoSocket ||
        !ConnectWithTimeout(m_ctrlSocket, m_serverAddr, kConnectTimeoutSeconds, &connectFailure,
                            m_callDeadline)) {
        SessionFailure failure{FailedStep::ControlConnection, CauseOf(connectFailure)};
        failure.systemError = LastSocketError();
        ReportFailure(failure);
        CloseControl();
        return false;
    }
    ReportStep(SessionStep::ControlConnected);

    char reply[kLineBufferSize];
    // A first line that is no reply at all (an SSH banner, say) ends the
    // greeting at once instead of being waited on as the start of one.
    m_readingGreeting = true;
    const bool greeted = CommandStep(FailedStep::Greeting, nullptr, 0, reply);
    m_readingGreeting = false;
    const bool loggedIn = greeted && (!UsesTls() || SecureControl()) &&
                          (m_pipelining ? LogInPipelined() : LogInStepByStep()) &&
                          (!UsesTls() || m_pipelining || ProtectDataStepByStep());
    if (!loggedIn) {
        CloseControl();
        return false;
    }
    ReportStep(SessionStep::LoggedIn);
    return true;
}

bool CFtpCtrl::CommandStep(FailedStep step, const char* line, int expected, char* buffer) {
    BeginStep();
    if (line != nullptr && !SendCommand(line)) {
        ReportFailure(step, m_failureCause);
        return false;
    }
    const int code = ReadReply(buffer, kLineBufferSize);
    if (code != 0 && (expected == 0 || code == expected)) return true;
    ReportReplyFailure(step, m_failureCause, buffer);
    return false;
}

void CFtpCtrl::ReportReplyFailure(FailedStep step, FailureCause cause, const char* reply) const {
    const bool replied = m_failureCause == FailureCause::Rejected;
    ReportFailure(step, cause, replied ? reply : nullptr);
}

bool CFtpCtrl::LogInStepByStep() {
    char line[kLineBufferSize];
    char reply[kLineBufferSize];
    const bool loggedIn = FormatCommand(line, sizeof line, "USER", m_user) &&
                          CommandStep(FailedStep::User, line, 331, reply) &&
                          FormatCommand(line, sizeof line, "PASS", m_password) &&
                          CommandStep(FailedStep::Password, line, 230, reply);
    // The command line held the password; it does not outlive the call.
    SecureWipe(line, sizeof line);
    return loggedIn;
}

bool CFtpCtrl::SendCommand(const char* line) {
    m_failureCause = FailureCause::NotConnected;
    if (m_ctrlSocket == kNoSocket || line == nullptr) return false;
    size_t length = std::strlen(line);
    m_failureCause = FailureCause::Error;
    if (length == 0 || length > static_cast<size_t>(INT_MAX)) return false;
    ReportLineSent(line);
    if (SendControl(line, static_cast<int>(length)) != 0) return true;
    if (LastIoTimedOut()) m_failureCause = FailureCause::TimedOut;
    // Part of the line may have gone out, and a socket whose send timed out
    // is in an undefined state under Windows Sockets: nothing more can be
    // said on this connection.
    CloseControl();
    return false;
}

int CFtpCtrl::ReadReply(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return 0;
    if (m_ctrlSocket == kNoSocket) {
        std::memset(buffer, 0, static_cast<size_t>(size));
        m_failureCause = FailureCause::NotConnected;
        return 0;
    }
    m_replyReader.BeginReply(buffer, size, WriteReplyLine, &m_debugOutput, m_readingGreeting);
    for (;;) {
        switch (m_replyReader.Advance()) {
            case ReplyReader::Step::Complete:
                m_failureCause = FailureCause::Rejected;
                return m_replyReader.Code();
            case ReplyReader::Step::Failed:
                CloseControl();  // an endless reply: where the next one starts is unknown
                m_failureCause = FailureCause::TooLong;
                return 0;
            case ReplyReader::Step::NeedMore:
                break;
        }
        size_t room = m_replyReader.FreeSpaceSize();
        IoResult result = ReceiveControl(m_replyReader.FreeSpace(),
                                         static_cast<int>(room < INT_MAX ? room : INT_MAX));
        if (result.status != IoStatus::Ok || result.count <= 0) {
            const FailureCause cause = result.status == IoStatus::Ok ? FailureCause::Closed
                                       : LastIoTimedOut()            ? FailureCause::TimedOut
                                                                     : FailureCause::Error;
            // The peer closed, a receive failed, or 10 seconds passed in
            // silence. Any later byte would be read as the start of a reply
            // although it may be the rest of this one, and under Windows
            // Sockets a socket whose receive timed out is in an undefined
            // state: the session ends here.
            CloseControl();
            m_failureCause = cause;
            return 0;
        }
        m_replyReader.Received(static_cast<size_t>(result.count));
    }
}

bool CFtpCtrl::OpenPassiveData() {
    CloseData();
    if (!m_exchangeUnderWay) BeginStep();

    char buffer[kLineBufferSize];
    uint16_t port = 0;
    int code = 0;
    bool portKnown = false;
    if (m_passiveAnswered) {
        // Answered already, before the closing reply of the last transfer.
        std::memset(buffer, 0, sizeof buffer);
        code = 227;
        portKnown = m_earlyPassivePortKnown;
        port = m_earlyPassivePort;
    } else {
        // A PASV sent early with an earlier line is answered next in turn.
        const bool sentAhead = m_passiveRequested;
        const bool sent = sentAhead || SendCommand("PASV\r\n");
        code = sent ? ReadPassiveReply(buffer, kLineBufferSize) : 0;
        if (code == 0) NoteUnansweredCommand(sentAhead);
        portKnown = code == 227 && ParsePassivePort(buffer, &port);
    }
    m_passiveRequested = false;
    m_passiveAnswered = false;
    if (code != 227 || !portKnown) {
        ReportReplyFailure(FailedStep::Passive,
                           code == 227 ? FailureCause::Unusable : m_failureCause, buffer);
        CloseControl();
        return false;
    }

    // Always the control connection's address: an address named in the reply
    // could point the connection at any host.
    m_dataAddr = m_serverAddr;
    m_dataAddr.sin_port = htons(port);

    m_dataSocket = CreateTcpSocket();
    ConnectFailure connectFailure = ConnectFailure::Other;
    if (m_dataSocket == kNoSocket ||
        !ConnectWithTimeout(m_dataSocket, m_dataAddr, kConnectTimeoutSeconds, &connectFailure,
                            m_stepDeadline)) {
        SessionFailure failure{FailedStep::DataConnection, CauseOf(connectFailure)};
        failure.dataPort = port;
        failure.systemError = LastSocketError();
        ReportFailure(failure);
        CloseData();
        return false;
    }
    ReportStep(SessionStep::DataConnected);
    return true;
}

int CFtpCtrl::ReadPassiveReply(char* buffer, int size) {
    int code = ReadReply(buffer, size);
    if (!m_closingReplyOwed) return code;
    // The server sends the closing reply of a transfer that the client gave
    // up on either before PASV arrives or after it, and some servers send
    // none at all. It is never waited for by itself: the first reply read
    // here shows which case this is. A closing reply came first, and the
    // answer to PASV follows it; any other reply is that answer, and the
    // server owes nothing any more.
    m_closingReplyOwed = false;
    if (IsTransferClosingReply(code)) code = ReadReply(buffer, size);
    return code;
}

}  // namespace tov
