// The socket side of one client: reads command lines, hands them to
// FtpServerSession and carries out what it asks for (replies, the passive
// listener, the data transfer, closing), under the login deadline, the idle
// limit and the login throttle. Everything runs on the one serving thread
// whose loop the control socket belongs to; the handlers in flight own the
// session, so it ends when the last of them does.
// Its place among the live sessions is given back as soon as it finishes.
// With TLS offered, AUTH TLS turns the control connection into a TLS stream,
// and after PROT P each data connection does its own handshake, which must
// resume the control connection's session unless that is relaxed.
#pragma once

#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <deque>
#include <memory>
#include <string>

#include "server/net/data_drain.h"
#include "server/net/passive_listener.h"
#include "server/net/server_context.h"
#include "server/net/tls_settings.h"
#include "server/protocol/ftp_server_session.h"
#include "server/protocol/line_buffer.h"
#include "server/store/store_workers.h"
#include "server/tls/tls_handshake_facts.h"

namespace tov::server {

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
public:
    // `socket` is an admitted control connection, made for the loop the
    // session is to run on; `peer` is its (IPv4) source, whose address its
    // place was admitted under.
    static void Begin(const std::shared_ptr<ServerContext>& context, asio::ip::tcp::socket socket,
                      const asio::ip::tcp::endpoint& peer, ConnectionAdmission::Ticket ticket);

    ClientConnection(std::shared_ptr<ServerContext> context, asio::ip::tcp::socket socket,
                     const asio::ip::tcp::endpoint& peer, ConnectionAdmission::Ticket ticket);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Tells the client the server is going away and closes; from any thread.
    void Shutdown();
    // Closes a session not logged in whose place a new connection took; from
    // any thread.
    void MakeWay();
    // The idle limit changed (a reload): the deadline is computed again;
    // from any thread.
    void TimeoutsChanged();

private:
    void Greet();
    using Clock = asio::steady_timer::clock_type;

    // The login deadline until the login, or else the idle limit.
    Clock::time_point NextDeadline() const;
    void ArmDeadline(Clock::time_point at);
    void OnDeadline();
    void StartRead();
    void Pump();
    void Dispatch(const std::string& line);
    void Execute(const std::string& line);
    // Carries out what a command came to; `verb` names it in the trace log.
    void Carry(CommandOutcome outcome, const std::string& verb, Clock::time_point began);
    // Hands the lookup a RETR asked for to the store's threads, under the
    // query deadline; the session goes on serving the rest meanwhile.
    void StartLookup(const LookupRequest& request, std::string verb, Clock::time_point began);
    void OnLookupEnded(uint64_t serial, bool found, const DirectoryPage& page,
                       const std::string& error);
    // The lookup in progress is given up: its client gets 451 at once.
    void GiveUpLookup(const std::string& reason);
    // The handshake AUTH TLS asked for, once its 234 is sent.
    void StartTls();
    void OnTlsHandshake(std::error_code error);
    // A session mid-handshake can send nothing: it is closed at once.
    bool DropWhileHandshaking();
    void OpenPassive();
    void StartTransfer(CommandOutcome outcome);
    void OnDataConnected(std::error_code error, asio::ip::tcp::socket data);
    // After PROT P: the data connection's handshake, then its checks.
    void StartDataTls();
    void OnDataTlsHandshake(std::error_code error);
    void RefuseDataTls(const char* reply, const char* problem);
    asio::ip::tcp::socket& DataSocket();
    void ArmDataTimer();
    void WriteData();
    void EndTransfer(bool sent);
    void Send(std::string text);
    void WriteNext();
    void CloseAfterWrite();
    void Finish();
    // Counts and logs the exchange in progress, which ended with `outcome`.
    void EndExchange(ExchangeOutcome outcome);
    void LogSession() const;
    // An event of this session: `name` with client= the peer.
    LogEvent Event(LogLevel level, std::string_view name) const;
    // An event of a session not logged in, which anyone can cause at will.
    void LogStranger(const LogEvent& event) const;
    // Runs one handler's work; an exception (memory, a system error) drops
    // this session alone.
    template <typename Work>
    void Guarded(Work&& work);

    std::shared_ptr<ServerContext> m_context;
    const ServerConfig& m_config;
    asio::ip::tcp::socket m_control;
    // After AUTH TLS, the control connection's I/O goes through this.
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> m_tls;
    TlsContext m_tlsContext;  // null: no TLS offered
    uint8_t m_tlsBinding[kTlsBindingSize]{};
    bool m_handshaking = false;
    bool m_startTlsAfterWrite = false;
    asio::steady_timer m_deadlineTimer;
    asio::steady_timer m_throttleTimer;
    asio::steady_timer m_dataTimer;
    asio::steady_timer m_lookupTimer;
    const asio::ip::address_v4 m_peerAddress;
    const uint32_t m_peer;
    const ConnectionAdmission::Ticket m_ticket;
    std::string m_who;
    Clock::time_point m_loginDue;
    Clock::time_point m_lastLine;     // the last complete (or overlong) line
    const Credentials m_credentials;  // the login in force as this session connected
    FtpServerSession m_protocol;
    LineBuffer m_lines{kMaxCommandLine};
    std::array<char, 1024> m_readBuffer{};

    std::deque<std::string> m_outbound;
    size_t m_outboundBytes = 0;
    bool m_writing = false;
    bool m_reading = false;
    bool m_busy = false;  // a command is still being carried out
    bool m_closeAfterWrite = false;
    bool m_finished = false;

    std::shared_ptr<PassiveListener> m_passive;     // opened by the last PASV
    std::weak_ptr<PassiveListener> m_transferring;  // the one a RETR waits on
    asio::ip::tcp::socket m_data;
    std::unique_ptr<DataDrain::TlsStream> m_tlsData;  // the data connection under TLS
    CommandOutcome m_transfer;
    size_t m_dataSent = 0;
    std::weak_ptr<DataDrain> m_drain;

    std::shared_ptr<StoreLookup> m_lookup;  // the one under way, if any
    uint64_t m_lookupSerial = 0;            // tells its answer from a late one's
    std::string m_lookupVerb;
    Clock::time_point m_lookupBegan;

    // For the session's log line and the exchange's.
    Clock::time_point m_began;
    bool m_loggedIn = false;  // at some time during the session
    const char* m_endReason = "client-closed";
    uint32_t m_exchanges = 0;
    uint64_t m_recordsSent = 0;
    CommandOutcome::Exchange m_exchange;  // happened: one is in progress
    std::string m_exchangeProblem;
    Clock::time_point m_exchangeBegan;
};

}  // namespace tov::server
