// One FTP session with the directory server: the control connection, the
// current passive data connection, the server's address and the login
// credentials. A session belongs to one exported call and lives on its stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "session/deadline.h"
#include "session/debug_output.h"
#include "session/reply_reader.h"
#include "session/session_observer.h"
#include "session/socket_layer.h"
#include "session/tls_channel.h"

namespace tov {

struct DirRecord;

// Size of every command and reply buffer of the dialogue.
inline constexpr int kLineBufferSize = 1024;
// The most one step may take in all, however its bytes arrive: the
// greeting, each login reply (with its command), and each query exchange
// from PASV through its closing reply.
inline constexpr int kStepLimitMilliseconds = 30000;

// Whether another query exchange follows the one under way on its session
// whenever that one succeeds, so that its PASV may go out early.
enum class NextExchange { Uncertain, Certain };

class CFtpCtrl {
public:
    CFtpCtrl();
    virtual ~CFtpCtrl();
    CFtpCtrl(const CFtpCtrl&) = delete;
    CFtpCtrl& operator=(const CFtpCtrl&) = delete;

    // Off by default. When on, Connect sends USER, PASS and PASV in one go
    // after the greeting, and an exchange whose successor is certain sends
    // that successor's PASV with its RETR. The server sees the same commands
    // in the same order and the replies are read in order, so every outcome
    // stays as it is; only the waits between the commands go.
    void SetPipelining(bool on) { m_pipelining = on; }
    // Bounds everything the session does from now on, connection attempts
    // included; no deadline by default.
    void SetCallDeadline(Deadline deadline) { m_callDeadline = deadline; }
    // Whether the last failure was a pipelined command left unanswered
    // (see CommandsDropped in pipelining.cpp).
    bool PipelinedCommandsDropped() const { return m_pipelinedCommandsDropped; }

    // TLS for the next Connect: null, or a mode of Off, keeps plain FTP.
    // With Required, AUTH TLS and a verified handshake come before the
    // login, PBSZ 0 and PROT P after it, and every data connection has its
    // own handshake. The settings must outlive the session's use of them.
    void SetTls(const TlsSettings* settings) { m_tlsSettings = settings; }

    // Opens the control connection to host:port and logs in. True once logged in.
    bool Connect(const char* host, int port, const char* user, const char* password);
    // Sends a line that already ends with CR LF. True when all of it went out.
    bool SendCommand(const char* line);
    // Reads one reply; returns its code (of its last numbered line) or 0.
    // On return `buffer` holds the reply's last line followed by zeros. A
    // reply that cannot be read whole leaves the session out of step with
    // the server, so the control connection is closed then.
    int ReadReply(char* buffer, int size);
    // PASV and a connection to the control address at the port it names.
    // A closing reply still owed by an earlier transfer is taken first.
    bool OpenPassiveData();
    // Closes both connections (no QUIT is sent) and releases the credentials.
    void Disconnect();

    // The data connection of an exchange, whether TLS protects it or not.
    // After the 150: the data connection's own handshake, when TLS is on.
    bool ProtectDataConnection();
    // As RecvExact on m_dataSocket.
    int RecvData(char* buf, int len);
    // Says that nothing will be sent (close_notify first under TLS).
    void EndDataSend();
    void CloseData();

    // One query exchange (defined with the query formats): the number of
    // records decoded into `out` (0..maxCount), or -1 on failure.
    int Query(uint32_t kind, const DirRecord* query, int32_t start, int32_t maxCount,
              DirRecord* out, int32_t* total, NextExchange next = NextExchange::Uncertain);
    // One address lookup of one kind (defined with the exports): a heap copy
    // of the address text that the caller releases with free, or null.
    char* LookupAddress(uint32_t kind, const char* id, const char* key);

    SocketHandle m_ctrlSocket = kNoSocket;
    SocketHandle m_dataSocket = kNoSocket;
    char* m_user = nullptr;
    char* m_password = nullptr;
    sockaddr_in m_serverAddr{};
    sockaddr_in m_dataAddr{};

private:
    // Starts a step: it must end within kStepLimitMilliseconds and the call's deadline.
    void BeginStep();
    void CloseControl();
    bool UsesTls() const;
    // Loads the TLS library and sets up the configuration, before any connection.
    bool PrepareTls();
    // AUTH TLS and the control connection's handshake, after the greeting.
    bool SecureControl();
    // PBSZ 0 and PROT P, each after the reply to the one before.
    bool ProtectDataStepByStep();
    // The control connection's send and receive, through TLS once it is up.
    int SendControl(const char* data, int len);
    IoResult ReceiveControl(char* buf, int len);
    // False (the I/O marked as timed out) once the step's deadline has passed.
    bool StepTimeLeft() const;
    void ReleaseCredentials();
    // USER and PASS, each after the reply to the one before.
    bool LogInStepByStep();
    // USER, PASS and PASV in one send, then the replies to USER and PASS;
    // the answer to PASV is left for the next OpenPassiveData.
    bool LogInPipelined();
    // Sends a RETR line (in `line`, with room for kLineBufferSize bytes),
    // followed by the next exchange's PASV when pipelining and `next` allow.
    bool SendTransferCommand(char* line, NextExchange next);
    // Reads the answer to PASV, after the closing reply of an earlier
    // transfer if one is owed and has come.
    int ReadPassiveReply(char* buffer, int size);
    // Reads the reply that closes a transfer whose data has been read. A
    // server may answer a PASV sent ahead before it closes the transfer:
    // that answer is kept for the next OpenPassiveData, and the closing
    // reply read after it.
    void ReadClosingReply(char* buffer);
    // After a reply read for `step` failed: notes when it was owed to a
    // command sent ahead of its turn and the wait for it ran out, which is
    // what a server that throws away commands it has not answered yet does.
    void NoteUnansweredCommand(bool sentAhead);
    // Sends line (none for the greeting) and reads the reply into buffer
    // (kLineBufferSize bytes). True when its code is `expected`, or for the
    // greeting any code; otherwise reports why `step` failed.
    bool CommandStep(FailedStep step, const char* line, int expected, char* buffer);
    // Reports that `step` failed with `cause`; the reply read into `reply`
    // goes with it when the last read took in a whole reply.
    void ReportReplyFailure(FailedStep step, FailureCause cause, const char* reply) const;

    // Bytes received on the control connection after the last reply ended;
    // the next ReadReply starts with them.
    ReplyReader m_replyReader;
    // Where the reply lines go, decided once for the session's call.
    DebugOutput m_debugOutput;
    // A transfer was announced (1yz) and its closing reply has not been read:
    // an exchange that failed after its 150 leaves it for the next PASV.
    bool m_closingReplyOwed = false;
    bool m_pipelining = false;
    // The reply being read is the greeting: its first line must carry a code.
    bool m_readingGreeting = false;
    // PASV went out with an earlier line; its answer has not been read yet.
    bool m_passiveRequested = false;
    const TlsSettings* m_tlsSettings = nullptr;
    TlsClient m_tlsClient;
    TlsChannel m_ctrlTls;
    TlsChannel m_dataTls;
    // That answer came before the closing reply of the transfer under way:
    // a 227, with the port it names when it names one.
    bool m_passiveAnswered = false;
    bool m_earlyPassivePortKnown = false;
    uint16_t m_earlyPassivePort = 0;
    // How the last send or reply read ended, for the diagnostics hook:
    // Rejected once a whole reply came in, else why it did not.
    FailureCause m_failureCause = FailureCause::NotConnected;
    Deadline m_callDeadline;
    Deadline m_stepDeadline;
    // A query exchange is under way: its PASV is part of its step.
    bool m_exchangeUnderWay = false;
    // Set when a reply owed to a command sent ahead of its turn never came.
    bool m_pipelinedCommandsDropped = false;
};

}  // namespace tov
