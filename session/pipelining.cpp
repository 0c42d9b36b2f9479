// The pipelined parts of the dialogue: commands whose successors are already
// known go out together, and their replies are read one after another, in
// the order the commands were sent.
#include <cstring>

#include "session/command_format.h"
#include "session/ftp_ctrl.h"
#include "session/reply_parser.h"
#include "session/secure_wipe.h"
#include "session/transfer_replies.h"

namespace tov {
namespace {

constexpr char kPassiveCommand[] = "PASV\r\n";
// Under TLS, the data protection follows the login in the same send.
constexpr char kProtectionCommands[] = "PBSZ 0\r\nPROT P\r\n";
constexpr int kReplyEnteringPassiveMode = 227;
// Preliminary replies and an early PASV answer taken before the closing
// reply; more than this and the server is not closing the transfer.
constexpr int kMaxRepliesBeforeClosing = 4;

}  // namespace

bool CFtpCtrl::LogInPipelined() {
    // Each credential fits its own 1024-byte line, so USER, PASS and PASV
    // together fit two such lines and a little more.
    char batch[size_t{2} * kLineBufferSize + sizeof kProtectionCommands + sizeof kPassiveCommand];
    const size_t capacity = sizeof batch;
    bool formatted = FormatCommand(batch, capacity, "USER", m_user);
    size_t used = formatted ? std::strlen(batch) : 0;
    formatted = formatted && FormatCommand(batch + used, capacity - used, "PASS", m_password);
    used = formatted ? used + std::strlen(batch + used) : 0;
    const bool protect = UsesTls();
    if (formatted && protect) {
        std::memcpy(batch + used, kProtectionCommands, sizeof kProtectionCommands);
        used += sizeof kProtectionCommands - 1;
    }
    formatted = formatted && used + sizeof kPassiveCommand <= capacity;
    if (formatted) std::memcpy(batch + used, kPassiveCommand, sizeof kPassiveCommand);

    // One send, so that the three lines travel in one segment rather than
    // each waiting for the acknowledgement of the one before.
    // Sent within the greeting's step; each reply then has a step of its own.
    const bool sent = formatted && SendCommand(batch);
    SecureWipe(batch, sizeof batch);
    if (!sent) {
        if (formatted) ReportFailure(FailedStep::User, m_failureCause);
        return false;
    }
    m_passiveRequested = true;

    char reply[kLineBufferSize];
    // A refused USER or PASS fails the login as it does step by step; the
    // replies still owed to the rest go unread with the connection.
    if (!CommandStep(FailedStep::User, nullptr, 331, reply)) return false;
    const bool loggedIn =
        CommandStep(FailedStep::Password, nullptr, 230, reply) &&
        (!protect || (CommandStep(FailedStep::DataProtection, nullptr, 200, reply) &&
                      CommandStep(FailedStep::DataProtection, nullptr, 200, reply)));
    if (loggedIn) return true;
    // USER was answered; what was sent with it may never have been.
    NoteUnansweredCommand(true);
    return false;
}

void CFtpCtrl::NoteUnansweredCommand(bool sentAhead) {
    if (sentAhead && m_failureCause == FailureCause::TimedOut) m_pipelinedCommandsDropped = true;
}

void CFtpCtrl::ReadClosingReply(char* buffer) {
    for (int i = 0; i < kMaxRepliesBeforeClosing; ++i) {
        const int code = ReadReply(buffer, kLineBufferSize);
        if (code == kReplyEnteringPassiveMode && m_passiveRequested && !m_passiveAnswered) {
            // The answer to the PASV that went out with RETR, sent while the
            // transfer still ran: not the closing reply, which follows.
            m_passiveAnswered = true;
            m_earlyPassivePortKnown = ParsePassivePort(buffer, &m_earlyPassivePort);
            continue;
        }
        // A further preliminary reply does not close the transfer either.
        if (!IsPreliminaryReply(code)) return;
    }
}

bool CFtpCtrl::SendTransferCommand(char* line, NextExchange next) {
    const bool early = m_pipelining && next == NextExchange::Certain;
    if (early) {
        const size_t length = std::strlen(line);
        if (length + sizeof kPassiveCommand > kLineBufferSize) return false;
        std::memcpy(line + length, kPassiveCommand, sizeof kPassiveCommand);
    }
    if (!SendCommand(line)) return false;
    m_passiveRequested = early;
    return true;
}

}  // namespace tov
