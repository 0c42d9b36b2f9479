#include "server/net/client_connection.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "query/query_formats.h"
#include "server/net/endpoint_text.h"
#include "server/protocol/replies.h"

namespace tov::server {
namespace {

using Clock = asio::steady_timer::clock_type;

// Replies queued for a client that does not read them; past this, no more
// commands are read until it does.
constexpr size_t kMaxOutboundBytes = size_t{64} * 1024;

bool Expired(const asio::steady_timer& timer) { return timer.expiry() <= Clock::now(); }

std::string MillisecondsText(Clock::duration elapsed) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.3f",
                        std::chrono::duration<double, std::milli>(elapsed).count());
    return text;
}

// The names of the fields a request carries, as the CSV columns name them.
std::string FieldNames(uint32_t flags) {
    static constexpr struct {
        uint32_t flag;
        const char* name;
    } kFields[] = {{QF_NAME, "name"},
                   {QF_KEY32, "key32"},
                   {QF_ID24, "id24"},
                   {QF_EXTRA16, "extra16"},
                   {QF_TEXT16B, "text16b"}};
    std::string names;
    for (const auto& field : kFields) {
        if ((flags & field.flag) == 0) continue;
        if (!names.empty()) names += ',';
        names += field.name;
    }
    return names.empty() ? "-" : names;
}

// The verb of a command line, for the verbose log: its leading letters, at
// most four (no command has more), so that no argument is ever logged,
// whatever separates it (a space, a tab, nothing).
std::string LoggedVerb(const std::string& line) {
    constexpr size_t kMaxVerb = 4;
    size_t length = 0;
    while (length < line.size() && length < kMaxVerb &&
           std::isalpha(static_cast<unsigned char>(line[length])) != 0) {
        ++length;
    }
    return line.substr(0, length);
}

}  // namespace

void ClientConnection::Begin(const std::shared_ptr<ServerContext>& context,
                             asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                             ConnectionAdmission::Ticket ticket) {
    std::shared_ptr<ClientConnection> session;
    try {
        session = std::make_shared<ClientConnection>(context, std::move(socket), peer, ticket);
    } catch (...) {
        context->admission.Release(ticket);
        throw;
    }
    // From here on the session gives its place back itself, however it ends.
    context->sessions.Add(ticket, session);
    asio::dispatch(session->m_control.get_executor(),
                   [session] { session->Guarded([&] { session->Greet(); }); });
}

ClientConnection::ClientConnection(std::shared_ptr<ServerContext> context,
                                   asio::ip::tcp::socket socket,
                                   const asio::ip::tcp::endpoint& peer,
                                   ConnectionAdmission::Ticket ticket)
    : m_context(std::move(context)),
      m_config(m_context->config),
      m_control(std::move(socket)),
      m_tlsContext(m_context->tls.Get()),
      m_deadlineTimer(m_control.get_executor()),
      m_throttleTimer(m_control.get_executor()),
      m_dataTimer(m_control.get_executor()),
      m_lookupTimer(m_control.get_executor()),
      m_peerAddress(peer.address().to_v4()),
      m_peer(m_peerAddress.to_uint()),
      m_ticket(ticket),
      m_who(DescribeEndpoint(peer)),
      m_credentials(m_context->login.Get()),
      m_protocol(m_credentials, m_config.keys),
      m_data(m_control.get_executor()),
      m_began(Clock::now()) {
    if (m_tlsContext != nullptr) {
        m_protocol.OfferTls({true, m_config.tlsOptional});
        if (!NewTlsBinding(m_tlsBinding)) throw std::runtime_error("no random bytes for TLS");
    }
    m_context->metrics->ConnectionOpened();
}

// A session dropped by an exception never reached Finish; its place is
// given back here.
ClientConnection::~ClientConnection() {
    if (!m_finished) {
        m_context->admission.Release(m_ticket);
        m_context->metrics->ConnectionClosed();
    }
}

template <typename Work>
void ClientConnection::Guarded(Work&& work) {
    try {
        work();
    } catch (const std::exception& e) {
        m_endReason = "error";
        try {
            m_context->Log(
                Event(LogLevel::Error, "dropped").Add("reason", "error").Add("problem", e.what()));
        } catch (...) {  // NOLINT(bugprone-empty-catch): the log itself may lack memory
        }
        Finish();
    }
}

LogEvent ClientConnection::Event(LogLevel level, std::string_view name) const {
    LogEvent event(level, name);
    event.Add("client", m_who);
    return event;
}

void ClientConnection::LogStranger(const LogEvent& event) const {
    m_context->LogLimited(m_context->strangerLog, event);
}

void ClientConnection::Greet() {
    // Nagle's algorithm is off: the connection inherits that from the listening socket.
    if (m_context->Logs(LogLevel::Trace)) m_context->Log(Event(LogLevel::Trace, "connected"));
    m_lastLine = Clock::now();
    // Less time to log in while many connections are not logged in.
    m_loginDue = m_lastLine + m_context->admission.LoginTime(m_context->LoginTimeout());
    ArmDeadline(NextDeadline());
    Send(FtpServerSession::Greeting());
    Pump();
}

Clock::time_point ClientConnection::NextDeadline() const {
    const Clock::time_point idle = m_lastLine + m_context->IdleTimeout();
    return m_protocol.LoggedIn() ? idle : std::min(idle, m_loginDue);
}

// One timer serves the login deadline and the idle limit. Lines and a login
// only move the deadlines; the timer, once it fires, finds what is due or
// waits again for the new deadline, so a command costs no timer operation.
void ClientConnection::ArmDeadline(Clock::time_point at) {
    m_deadlineTimer.expires_at(at);
    m_deadlineTimer.async_wait([self = shared_from_this()](std::error_code error) {
        self->Guarded([&] {
            if (error || self->m_finished) return;
            self->OnDeadline();
        });
    });
}

void ClientConnection::OnDeadline() {
    const Clock::time_point now = Clock::now();
    if (!m_protocol.LoggedIn() && now >= m_loginDue) {
        if (m_handshaking) {
            m_endReason = "login-timeout";
            (void)DropWhileHandshaking();
            return;
        }
        LogStranger(Event(LogLevel::Info, "dropped")
                        .Add("reason", "login-timeout")
                        .Add("ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                       m_loginDue - m_began)
                                       .count()));
        m_endReason = "login-timeout";
        Send(replies::kLoginTimeExceeded);
        CloseAfterWrite();
        return;
    }
    if (now >= m_lastLine + m_context->IdleTimeout()) {
        m_context->Log(Event(LogLevel::Info, "dropped").Add("reason", "idle"));
        m_endReason = "idle";
        // A client that does not even read what it was sent is not waited for.
        if (m_writing || m_closeAfterWrite || m_handshaking) {
            Finish();
            return;
        }
        Send(replies::kIdleTooLong);
        CloseAfterWrite();
        return;
    }
    ArmDeadline(NextDeadline());
}

void ClientConnection::StartRead() {
    if (m_reading || m_finished) return;
    m_reading = true;
    auto read = [self = shared_from_this()](std::error_code error, size_t length) {
        self->Guarded([&] {
            self->m_reading = false;
            if (self->m_finished) return;
            if (error) {
                self->Finish();
                return;
            }
            self->m_lines.Append(self->m_readBuffer.data(), length);
            self->Pump();
        });
    };
    if (m_tls != nullptr) {
        m_tls->async_read_some(asio::buffer(m_readBuffer), std::move(read));
    } else {
        m_control.async_read_some(asio::buffer(m_readBuffer), std::move(read));
    }
}

// Carries out the lines received, one command at a time, and reads more
// once they are used up; a command that waits (a throttled login, a
// transfer) holds the rest back until it is done.
void ClientConnection::Pump() {
    while (!m_finished && !m_busy && !m_closeAfterWrite && m_outboundBytes <= kMaxOutboundBytes) {
        std::string line;
        switch (m_lines.Next(line)) {
            case LineBuffer::Event::None:
                StartRead();
                return;
            case LineBuffer::Event::Overlong:
                m_context->Log(
                    Event(LogLevel::Info, "line-too-long").Add("max_bytes", kMaxCommandLine));
                m_lastLine = Clock::now();
                Send(FtpServerSession::LineTooLong());
                break;
            case LineBuffer::Event::Line:
                m_lastLine = Clock::now();
                Dispatch(line);
                break;
        }
    }
}

void ClientConnection::Dispatch(const std::string& line) {
    if (FtpServerSession::IsLoginAttempt(line)) {
        const auto delay = m_context->throttle.DelayFor(m_peer, Clock::now());
        if (delay.count() > 0) {
            m_context->metrics->LoginThrottled();
            m_busy = true;
            m_throttleTimer.expires_after(delay);
            m_throttleTimer.async_wait([self = shared_from_this(), line](std::error_code error) {
                self->Guarded([&] {
                    if (error || self->m_finished) return;
                    self->m_busy = false;
                    self->Execute(line);
                    self->Pump();
                });
            });
            return;
        }
    }
    Execute(line);
}

void ClientConnection::Execute(const std::string& line) {
    const Clock::time_point began = Clock::now();
    CommandOutcome outcome = m_protocol.Handle(line);
    if (outcome.plainLoginRefused) {
        // Anyone can send USER in clear, as often as they like.
        m_context->metrics->PlainLoginRefused();
        LogStranger(Event(LogLevel::Warn, "refused").Add("problem", outcome.log));
        outcome.log.clear();
    }
    if (outcome.login == CommandOutcome::Login::Failed) {
        const int failures = m_context->throttle.RecordFailure(m_peer, Clock::now());
        m_context->metrics->LoginFailed();
        const bool closing = outcome.action == CommandOutcome::Action::Close;
        m_context->Log(Event(LogLevel::Warn, "login-failed")
                           .Add("user", m_protocol.User())
                           .Add("failures", failures)
                           .Add("closing", closing));
        if (closing) m_endReason = "login-failures";
        outcome.log.clear();
    } else if (outcome.login == CommandOutcome::Login::Succeeded &&
               !m_context->admission.LoggedIn(m_ticket)) {
        // Its place went to a newer connection just before: it closes as
        // dropped, and the login does not count.
        m_endReason = "made-way";
        Send(replies::kMadeWay);
        CloseAfterWrite();
        return;
    } else if (outcome.login == CommandOutcome::Login::Succeeded) {
        m_context->throttle.RecordSuccess(m_peer);
        m_context->metrics->LoggedIn();
        m_loggedIn = true;
    }
    std::string verb = LoggedVerb(line);
    if (outcome.action == CommandOutcome::Action::Lookup) {
        StartLookup(outcome.lookup, std::move(verb), began);
        return;
    }
    Carry(std::move(outcome), verb, began);
}

void ClientConnection::Carry(CommandOutcome outcome, const std::string& verb,
                             Clock::time_point began) {
    if (outcome.exchange.happened) {
        m_exchange = outcome.exchange;
        m_exchangeBegan = began;
        m_exchangeProblem = std::move(outcome.log);
        outcome.log.clear();
    }
    if (!outcome.log.empty()) {
        m_context->Log(Event(LogLevel::Info, "refused").Add("problem", outcome.log));
    }
    std::string code = outcome.reply.substr(0, 3);
    const CommandOutcome::Action action = outcome.action;
    switch (action) {
        case CommandOutcome::Action::Reply:
        case CommandOutcome::Action::Lookup:  // never carried: Execute starts it
            Send(std::move(outcome.reply));
            break;
        case CommandOutcome::Action::Close:
            if (outcome.login != CommandOutcome::Login::Failed) m_endReason = "quit";
            Send(std::move(outcome.reply));
            CloseAfterWrite();
            break;
        case CommandOutcome::Action::OpenPassive:
            OpenPassive();
            code = m_passive != nullptr ? "227" : "425";
            break;
        case CommandOutcome::Action::Transfer:
            StartTransfer(std::move(outcome));
            break;
        case CommandOutcome::Action::StartTls:
            // Lines after AUTH TLS, ahead of the handshake, came in clear:
            // taken for commands of the secured session they would be
            // anyone's on the path.
            if (m_lines.HasPending()) {
                LogStranger(
                    Event(LogLevel::Warn, "dropped").Add("reason", "clear-text-after-auth-tls"));
                m_endReason = "tls-failed";
                Finish();
                break;
            }
            m_busy = true;
            m_startTlsAfterWrite = true;
            Send(std::move(outcome.reply));
            break;
    }
    // The command's line comes before that of the exchange it ends.
    if (m_context->Logs(LogLevel::Trace)) {
        m_context->Log(Event(LogLevel::Trace, "command").Add("verb", verb).Add("reply", code));
    }
    // A refused request ends its exchange at once; a transfer, when it is done.
    if (m_exchange.happened && action != CommandOutcome::Action::Transfer) {
        EndExchange(m_exchange.outcome);
    }
}

void ClientConnection::StartLookup(const LookupRequest& request, std::string verb,
                                   Clock::time_point began) {
    m_busy = true;
    m_lookupVerb = std::move(verb);
    m_lookupBegan = began;
    const uint64_t serial = ++m_lookupSerial;
    // The answer comes on a store thread and is carried out on this
    // session's; a session gone by then is not kept alive for it.
    std::weak_ptr<ClientConnection> weak = weak_from_this();
    auto executor = m_control.get_executor();
    m_lookup = std::make_shared<StoreLookup>(
        request, [weak, executor, serial](bool found, DirectoryPage page, std::string error) {
            asio::post(
                executor, [weak, serial, found, page = std::move(page), error = std::move(error)] {
                    if (auto self = weak.lock()) {
                        self->Guarded([&] { self->OnLookupEnded(serial, found, page, error); });
                    }
                });
        });
    if (!m_context->lookups->Submit(m_lookup)) {
        GiveUpLookup("too many lookups waiting for the directory");
        return;
    }
    m_lookupTimer.expires_after(m_config.queryTimeout);
    m_lookupTimer.async_wait([self = shared_from_this(), serial](std::error_code error) {
        self->Guarded([&] {
            if (error || self->m_finished || self->m_lookupSerial != serial ||
                self->m_lookup == nullptr) {
                return;
            }
            self->GiveUpLookup("no answer from the directory within " +
                               std::to_string(self->m_config.queryTimeout.count()) + " ms");
        });
    });
}

void ClientConnection::OnLookupEnded(uint64_t serial, bool found, const DirectoryPage& page,
                                     const std::string& error) {
    if (m_finished || serial != m_lookupSerial || m_lookup == nullptr) return;
    m_lookup.reset();
    m_lookupTimer.cancel();
    m_busy = false;
    Carry(m_protocol.LookupEnded(found, page, error), m_lookupVerb, m_lookupBegan);
    Pump();
}

void ClientConnection::GiveUpLookup(const std::string& reason) {
    m_lookup->Abandon();
    m_lookup.reset();
    m_lookupTimer.cancel();
    m_busy = false;
    // A directory that does not answer is down as far as clients can tell.
    m_context->stores->Outages().Failed(reason);
    Carry(m_protocol.LookupEnded(false, {}, reason), m_lookupVerb, m_lookupBegan);
    Pump();
}

void ClientConnection::EndExchange(ExchangeOutcome outcome) {
    if (!m_exchange.happened) return;
    const CommandOutcome::Exchange exchange = m_exchange;
    m_exchange = {};
    const Clock::duration took = Clock::now() - m_exchangeBegan;
    const ExchangeKind kind = ExchangeKindOf(exchange.kind);
    const uint32_t records = outcome == ExchangeOutcome::Ok ? exchange.records : 0;
    m_context->metrics->Exchange(static_cast<size_t>(kind), static_cast<size_t>(outcome), records,
                                 took);
    ++m_exchanges;
    m_recordsSent += records;
    std::string problem = std::move(m_exchangeProblem);
    m_exchangeProblem.clear();
    if (!m_context->Logs(LogLevel::Debug)) return;
    LogEvent event = Event(LogLevel::Debug, "exchange");
    event.Add("user", m_protocol.User())
        .Add("kind", ExchangeKindName(kind))
        .Add("fields", FieldNames(exchange.flags))
        .Add("start", exchange.start)
        .Add("records", records)
        .Add("total", exchange.total)
        .Add("outcome", ExchangeOutcomeName(outcome))
        .Add("ms", MillisecondsText(took));
    if (!problem.empty()) event.Add("problem", problem);
    m_context->Log(event);
}

void ClientConnection::LogSession() const {
    if (!m_context->Logs(LogLevel::Debug)) return;
    const LogEvent event = Event(LogLevel::Debug, "session")
                               .Add("user", m_protocol.User())
                               .Add("login", m_loggedIn ? "yes" : "no")
                               .Add("exchanges", m_exchanges)
                               .Add("records", m_recordsSent)
                               .Add("ms", MillisecondsText(Clock::now() - m_began))
                               .Add("end", m_endReason);
    // Anyone can open connections that never log in, as fast as they like.
    if (m_loggedIn) {
        m_context->Log(event);
    } else {
        LogStranger(event);
    }
}

void ClientConnection::StartTls() {
    m_startTlsAfterWrite = false;
    m_handshaking = true;
    m_tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(m_control, *m_tlsContext);
    if (!BindTlsSessions(m_tls->native_handle(), m_tlsBinding)) {
        throw std::runtime_error("cannot bind the TLS sessions");
    }
    m_tls->async_handshake(asio::ssl::stream_base::server,
                           [self = shared_from_this()](std::error_code error) {
                               self->Guarded([&] { self->OnTlsHandshake(error); });
                           });
}

void ClientConnection::OnTlsHandshake(std::error_code error) {
    m_handshaking = false;
    if (m_finished) return;
    using Metrics = ServerMetrics;
    if (error) {
        m_context->metrics->TlsHandshake(Metrics::TlsChannel::Control, Metrics::TlsOutcome::Failed);
        if (m_context->Logs(LogLevel::Debug)) {
            m_context->Log(Event(LogLevel::Debug, "tls-failed").Add("problem", error.message()));
        }
        m_endReason = "tls-failed";
        Finish();
        return;
    }
    m_context->metrics->TlsHandshake(Metrics::TlsChannel::Control, Metrics::TlsOutcome::Ok);
    const int version = TlsVersionOf(m_tls->native_handle());
    m_context->metrics->TlsEstablished(version == 13   ? Metrics::TlsVersion::Tls13
                                       : version == 12 ? Metrics::TlsVersion::Tls12
                                                       : Metrics::TlsVersion::Other);
    if (m_context->Logs(LogLevel::Debug)) {
        m_context->Log(
            Event(LogLevel::Debug, "tls").Add("version", "1." + std::to_string(version % 10)));
    }
    m_protocol.Secured();
    m_busy = false;
    // What was queued meanwhile (a shutdown's goodbye) goes out now.
    if (!m_writing && (!m_outbound.empty() || m_closeAfterWrite)) WriteNext();
    Pump();
}

bool ClientConnection::DropWhileHandshaking() {
    if (!m_handshaking) return false;
    Finish();
    return true;
}

void ClientConnection::OpenPassive() {
    if (m_passive != nullptr) m_passive->Close();
    m_passive.reset();
    std::error_code error;
    const asio::ip::tcp::endpoint local = m_control.local_endpoint(error);
    if (!error && local.address().is_v4()) {
        std::weak_ptr<ClientConnection> weak = weak_from_this();
        m_passive = PassiveListener::Open(
            m_control.get_executor(), local.address().to_v4(), m_peerAddress, m_context->ports,
            std::chrono::seconds(m_config.dataTimeoutSeconds),
            [weak](const std::string& from) {
                if (auto self = weak.lock()) {
                    self->m_context->LogLimited(
                        self->m_context->foreignDataLog,
                        self->Event(LogLevel::Warn, "data-connection-refused").Add("from", from));
                }
            },
            error);
    }
    if (m_passive == nullptr) {
        m_context->Log(Event(LogLevel::Error, "passive-failed").Add("problem", error.message()));
        Send(m_protocol.PassiveFailed());
        return;
    }
    const asio::ip::address_v4::bytes_type address = local.address().to_v4().to_bytes();
    Send(m_protocol.PassiveOpened(address.data(), m_passive->Port()));
}

void ClientConnection::StartTransfer(CommandOutcome outcome) {
    if (m_passive == nullptr) {
        EndExchange(ExchangeOutcome::NoDataConnection);
        Send(replies::kNoDataConnection);
        return;
    }
    m_busy = true;
    m_transfer = std::move(outcome);
    // The listener holds the session until it calls back; the session keeps
    // only a weak hold on it, so neither keeps the other alive for good.
    std::shared_ptr<PassiveListener> listener = std::move(m_passive);
    m_transferring = listener;
    listener->WhenConnected(
        [self = shared_from_this()](std::error_code error, asio::ip::tcp::socket data) {
            self->Guarded([&] { self->OnDataConnected(error, std::move(data)); });
        });
}

void ClientConnection::OnDataConnected(std::error_code error, asio::ip::tcp::socket data) {
    if (m_finished) return;
    if (error) {
        m_transfer = {};
        EndExchange(ExchangeOutcome::NoDataConnection);
        Send(replies::kNoDataConnection);
        m_busy = false;
        Pump();
        return;
    }
    m_data = std::move(data);
    m_dataSent = 0;
    if (m_protocol.DataProtected()) {
        StartDataTls();
        return;
    }
    // A page usually fits the socket's send buffer at once. Then the data
    // goes first and the preliminary and the closing reply follow in one
    // write: the client reads the preliminary reply before the data anyway,
    // and finds both there when it wakes, instead of waking three times.
    std::error_code sendError;
    (void)m_data.non_blocking(true, sendError);
    if (!sendError) m_dataSent = m_data.write_some(asio::buffer(m_transfer.data), sendError);
    if (!sendError && m_dataSent == m_transfer.data.size()) {
        m_transfer.closing.insert(0, m_transfer.reply);
        EndTransfer(true);
        return;
    }
    // The rest waits for the client to read, which it does only once it has
    // the preliminary reply.
    Send(std::move(m_transfer.reply));
    if (sendError && sendError != asio::error::would_block) {
        EndTransfer(false);
        return;
    }
    WriteData();
}

void ClientConnection::StartDataTls() {
    // The preliminary reply first: the client begins its handshake once it has it.
    Send(std::move(m_transfer.reply));
    // The handshake's last flight and the data follow each other: Nagle's
    // algorithm would hold the data for the client's delayed acknowledgement.
    std::error_code ignored;
    (void)m_data.set_option(asio::ip::tcp::no_delay(true), ignored);
    m_tlsData = std::make_unique<DataDrain::TlsStream>(std::move(m_data), *m_tlsContext);
    if (!BindTlsSessions(m_tlsData->native_handle(), m_tlsBinding)) {
        throw std::runtime_error("cannot bind the TLS sessions");
    }
    // It issues session tickets like the control connection: some clients
    // (libcurl) resume each data connection from the session the one before
    // gave them. Those sessions carry the same binding.
    ArmDataTimer();
    m_tlsData->async_handshake(asio::ssl::stream_base::server,
                               [self = shared_from_this()](std::error_code error) {
                                   self->Guarded([&] { self->OnDataTlsHandshake(error); });
                               });
}

void ClientConnection::OnDataTlsHandshake(std::error_code error) {
    if (m_finished) return;
    m_dataTimer.cancel();
    using Metrics = ServerMetrics;
    if (error) {
        m_context->metrics->TlsHandshake(Metrics::TlsChannel::Data, Metrics::TlsOutcome::Failed);
        RefuseDataTls(replies::kDataTlsFailed, "TLS handshake on the data connection failed");
        return;
    }
    // A session resumed here is one of this control connection's own (the
    // binding): a client that resumes it is the one that logged in.
    if (!m_config.tlsDataReuseOptional && !TlsSessionResumed(m_tlsData->native_handle())) {
        m_context->metrics->TlsHandshake(Metrics::TlsChannel::Data,
                                         Metrics::TlsOutcome::NotResumed);
        RefuseDataTls(replies::kDataTlsNotResumed,
                      "the data connection did not resume the control connection's TLS session");
        return;
    }
    m_context->metrics->TlsHandshake(Metrics::TlsChannel::Data, Metrics::TlsOutcome::Ok);
    WriteData();
}

void ClientConnection::RefuseDataTls(const char* reply, const char* problem) {
    std::error_code ignored;
    (void)DataSocket().close(ignored);
    m_tlsData.reset();
    m_transfer = {};
    m_exchangeProblem = problem;
    EndExchange(ExchangeOutcome::NoDataConnection);
    Send(reply);
    m_busy = false;
    Pump();
}

asio::ip::tcp::socket& ClientConnection::DataSocket() {
    return m_tlsData != nullptr ? m_tlsData->next_layer() : m_data;
}

// The limit applies to each step of progress, as the client's own does.
void ClientConnection::ArmDataTimer() {
    m_dataTimer.expires_after(std::chrono::seconds(m_config.dataTimeoutSeconds));
    m_dataTimer.async_wait([self = shared_from_this()](std::error_code error) {
        if (error || !Expired(self->m_dataTimer)) return;
        std::error_code ignored;
        (void)self->DataSocket().close(ignored);
    });
}

void ClientConnection::WriteData() {
    ArmDataTimer();
    const std::vector<uint8_t>& bytes = m_transfer.data;
    auto written = [self = shared_from_this()](std::error_code error, size_t length) {
        self->Guarded([&] {
            if (self->m_finished) return;
            self->m_dataSent += length;
            if (error) {
                self->EndTransfer(false);
            } else if (self->m_dataSent < self->m_transfer.data.size()) {
                self->WriteData();
            } else {
                self->EndTransfer(true);
            }
        });
    };
    const asio::const_buffer rest(bytes.data() + m_dataSent, bytes.size() - m_dataSent);
    if (m_tlsData != nullptr) {
        m_tlsData->async_write_some(rest, std::move(written));
    } else {
        m_data.async_write_some(rest, std::move(written));
    }
}

void ClientConnection::EndTransfer(bool sent) {
    m_dataTimer.cancel();
    EndExchange(sent ? ExchangeOutcome::Ok : ExchangeOutcome::Aborted);
    if (sent) {
        Send(std::move(m_transfer.closing));
        // One data connection waits for its client at a time; an older one
        // is closed at once.
        if (auto older = m_drain.lock()) older->CloseNow();
        auto drain = m_tlsData != nullptr
                         ? std::make_shared<DataDrain>(std::move(m_tlsData), m_config.dataCloseWait)
                         : std::make_shared<DataDrain>(std::move(m_data), m_config.dataCloseWait);
        drain->Start();
        m_drain = drain;
    } else {
        m_context->Log(Event(LogLevel::Info, "transfer-aborted"));
        std::error_code ignored;
        (void)DataSocket().close(ignored);
        m_tlsData.reset();
        Send(replies::kTransferAborted);
    }
    m_transfer = {};
    m_busy = false;
    Pump();
}

void ClientConnection::Send(std::string text) {
    if (m_finished) return;
    m_outboundBytes += text.size();
    m_outbound.push_back(std::move(text));
    if (!m_writing) WriteNext();
}

void ClientConnection::WriteNext() {
    if (m_outbound.empty()) {
        if (m_closeAfterWrite) {
            Finish();
        } else if (m_startTlsAfterWrite) {
            StartTls();
        }
        return;
    }
    // Nothing goes out during the handshake; it sends what waits once done.
    if (m_handshaking) return;
    m_writing = true;
    auto written = [self = shared_from_this()](std::error_code error, size_t /*length*/) {
        self->Guarded([&] {
            self->m_writing = false;
            if (self->m_finished) return;
            if (error) {
                self->Finish();
                return;
            }
            self->m_outboundBytes -= self->m_outbound.front().size();
            self->m_outbound.pop_front();
            self->WriteNext();
            self->Pump();
        });
    };
    if (m_tls != nullptr) {
        asio::async_write(*m_tls, asio::buffer(m_outbound.front()), std::move(written));
    } else {
        asio::async_write(m_control, asio::buffer(m_outbound.front()), std::move(written));
    }
}

void ClientConnection::CloseAfterWrite() {
    m_closeAfterWrite = true;
    if (!m_writing) WriteNext();
}

void ClientConnection::Shutdown() {
    asio::post(m_control.get_executor(), [self = shared_from_this()] {
        self->Guarded([&] {
            if (self->m_finished) return;
            self->m_endReason = "shutdown";
            if (self->DropWhileHandshaking()) return;
            self->Send(replies::kShuttingDown);
            self->CloseAfterWrite();
        });
    });
}

void ClientConnection::MakeWay() {
    asio::post(m_control.get_executor(), [self = shared_from_this()] {
        self->Guarded([&] {
            if (self->m_finished || self->m_protocol.LoggedIn()) return;
            self->LogStranger(self->Event(LogLevel::Info, "dropped").Add("reason", "made-way"));
            self->m_endReason = "made-way";
            if (self->DropWhileHandshaking()) return;
            self->Send(replies::kMadeWay);
            self->CloseAfterWrite();
        });
    });
}

void ClientConnection::TimeoutsChanged() {
    asio::post(m_control.get_executor(), [self = shared_from_this()] {
        self->Guarded([&] {
            if (!self->m_finished) self->ArmDeadline(self->NextDeadline());
        });
    });
}

void ClientConnection::Finish() {
    if (m_finished) return;
    m_finished = true;
    std::error_code ignored;
    (void)m_control.close(ignored);
    (void)DataSocket().close(ignored);
    m_deadlineTimer.cancel();
    m_throttleTimer.cancel();
    m_dataTimer.cancel();
    m_lookupTimer.cancel();
    if (m_lookup != nullptr) m_lookup->Abandon();
    m_lookup.reset();
    if (m_passive != nullptr) m_passive->Close();
    m_passive.reset();
    if (auto listener = m_transferring.lock()) listener->Close();
    // A data connection still waiting for its client's close keeps waiting:
    // it holds no place among the sessions, and its own limit ends it.
    m_outbound.clear();
    m_context->admission.Release(m_ticket);
    m_context->metrics->ConnectionClosed();
    m_context->sessions.Remove(m_ticket);
    try {
        EndExchange(ExchangeOutcome::Aborted);
        LogSession();
    } catch (...) {  // NOLINT(bugprone-empty-catch): closing goes on without its log lines
    }
}

}  // namespace tov::server
