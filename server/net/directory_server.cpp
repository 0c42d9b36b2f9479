/*
 * Brings the whole server up, changes it while it runs and takes it down in order. Start checks
 * the store, the addresses, the descriptor limit and TLS before any thread exists, then builds a
 * Running and puts it in m_running once everything works, so a failed start leaves nothing there.
 * The later calls work on m_running: they move the metrics endpoint, apply reloaded settings or
 * swap the certificate. Stop undoes it roughly from the outside in: no new clients, goodbyes,
 * store threads, serving threads, and the context last. Publishing m_running, ServeMetricsOn and
 * Stop exclude each other through m_stopMutex.
 */
#include "server/net/directory_server.h"

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "query/query_formats.h"
#include "server/limits/descriptor_budget.h"
#include "server/net/client_connection.h"
#include "server/net/connection_acceptor.h"
#include "server/net/io_context_pool.h"
#include "server/net/left_out_log_timer.h"
#include "server/net/metrics_listener.h"
#include "server/net/record_census.h"
#include "server/net/server_context.h"
#include "server/store/directory_open.h"

namespace tov::server {
namespace {

// How long stopping waits for the sessions to say goodbye to their clients.
constexpr auto kGoodbyeTime = std::chrono::seconds(2);
// Bounds the default alone: a positive thread count in the configuration is used as it is.
constexpr int kMostDefaultThreads = 4;
// How often the records are counted for the metrics.
constexpr auto kCensusInterval = std::chrono::seconds(15);

// A handler that throws ends its own work only; the thread goes on serving.
void RunWorker(asio::io_context& io, const ServerContext& context) {
    // An exception leaves the io_context unstopped, so run() can simply be called again. A normal
    // return means the loop was stopped or ran out of work, and the thread ends.
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            try {
                context.Log(LogEvent(LogLevel::Error, "work-failed").Add("problem", e.what()));
            } catch (...) {  // NOLINT(bugprone-empty-catch): the log itself may lack memory
            }
        }
    }
}

// The one reading of a dotted IPv4 address, for the options and for listening.
bool ParseIpv4(const std::string& text, asio::ip::address_v4& address) {
    std::error_code failure;
    address = asio::ip::make_address_v4(text, failure);
    return !failure;
}

}  // namespace

bool ParseListenAddress(const std::string& text, std::string& address, uint16_t& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    address = text.substr(0, colon);
    const std::string portText = text.substr(colon + 1);
    asio::ip::address_v4 parsed;
    if (!ParseIpv4(address, parsed)) return false;
    // Digits alone, because strtol would also take a sign or leading blanks; at most five, so the
    // value cannot overflow. "99999" gets through here and is turned down by the range check
    // below.
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long value = std::strtol(portText.c_str(), nullptr, 10);
    if (value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// hardware_concurrency may return 0 when it cannot tell, hence the fixed 2. One processor gives 1
// thread, sixteen give 4.
int DefaultThreadCount() {
    const unsigned processors = std::thread::hardware_concurrency();
    if (processors == 0) return 2;
    return static_cast<int>(std::min<unsigned>(processors, kMostDefaultThreads));
}

// Members are destroyed in reverse order, so the order here matters: the acceptor, the metrics
// listener and the log timer are let go before the pool whose loops they use, and the context
// after them all, since worker threads and gauges hold plain pointers to it.
struct DirectoryServer::Running {
    std::shared_ptr<ServerContext> context;
    std::unique_ptr<RecordCensus> census;
    IoContextPool pool;
    std::shared_ptr<ConnectionAcceptor> acceptor;
    std::shared_ptr<MetricsListener> metrics;
    std::shared_ptr<LeftOutLogTimer> leftOut;
};

DirectoryServer::DirectoryServer() = default;

DirectoryServer::~DirectoryServer() { Stop(); }

bool DirectoryServer::Start(ServerConfig config, std::string& error) {
    auto stores =
        std::make_unique<StorePool>(WithQueryDeadline(config.database, config.queryTimeout));
    // Opening one store up front proves the directory is usable.
    std::string storeError;
    std::unique_ptr<DirectoryConnection> first = stores->Take(storeError);
    if (first == nullptr) {
        error = "cannot open the directory: " + storeError;
        return false;
    }
    stores->Give(std::move(first));

    asio::ip::address_v4 address;
    if (!ParseIpv4(config.listenAddress, address)) {
        error = "not an IPv4 address: " + config.listenAddress;
        return false;
    }
    asio::ip::address_v4 metricsAddress;
    // OpenMetrics parses this address again, but checking it here makes a bad one fail before
    // there are threads or sockets to undo. Empty means no metrics endpoint.
    if (!config.metricsAddress.empty() && !ParseIpv4(config.metricsAddress, metricsAddress)) {
        error = "not an IPv4 address: " + config.metricsAddress;
        return false;
    }
    const int threads = config.threads > 0 ? config.threads : DefaultThreadCount();
    // Must precede the making of the context, which takes its settings from the corrected config:
    // the client bound that comes back replaces the configured one, and 0 means not even one
    // client fits.
    const DescriptorCheck descriptors = FitDescriptorLimit(config.maxClients, threads);
    if (!descriptors.note.empty()) {
        WriteLog(config.log,
                 LogEvent(LogLevel::Warn, "descriptor-limit").Add("msg", descriptors.note).Text());
    }
    if (descriptors.maxClients == 0) {
        error = "the descriptor limit (ulimit -n) leaves no room for a single client";
        return false;
    }
    config.maxClients = descriptors.maxClients;
    config.threads = threads;
    // A thread holds a store only while it answers one request.
    stores->SetMaxIdle(static_cast<size_t>(threads));
    // The sink captures its own copy of config.log, as config itself is moved into the context
    // further down.
    stores->Outages().SetSink([sink = config.log](bool down, const std::string& problem) {
        if (down) {
            WriteLog(sink, LogEvent(LogLevel::Error, "directory-down")
                               .Add("problem", problem)
                               .Add("msg", "requests get 451 until it returns")
                               .Text());
        } else {
            WriteLog(sink, LogEvent(LogLevel::Info, "directory-up").Text());
        }
    });

    TlsContext tls;
    // Without a certificate `tls` stays null, and SetTlsCertificate then refuses for as long as
    // this server runs: a certificate can be replaced while serving, but TLS cannot be turned on.
    if (!config.tlsCertificatePem.empty()) {
        std::string tlsError;
        tls = MakeTlsContext(config.tlsCertificatePem, config.tlsKeyPem, tlsError);
        if (tls == nullptr) {
            error = "TLS: " + tlsError;
            return false;
        }
    }

    auto running = std::make_unique<Running>();
    running->context = std::make_shared<ServerContext>(std::move(config), std::move(stores));
    running->context->tls.Set(std::move(tls));
    // `config` has been moved from, so settings are read from the context from here on.
    const ServerConfig& settings = running->context->config;
    std::string threadError;
    const int started = running->pool.Start(
        threads,
        [context = running->context.get()](asio::io_context& io) { RunWorker(io, *context); },
        threadError);
    if (started == 0) {
        error = "cannot start a thread: " + threadError;
        return false;
    }
    // Fewer threads than wanted is no failure: with 3 of 4 started the server runs and logs a
    // warning.
    if (started < threads) {
        running->context->Log(LogEvent(LogLevel::Warn, "threads-short")
                                  .Add("threads", started)
                                  .Add("wanted", threads)
                                  .Add("problem", threadError));
    }
    running->acceptor = std::make_shared<ConnectionAcceptor>(running->pool, running->context);
    std::error_code failure;
    if (!running->acceptor->Listen(asio::ip::tcp::endpoint(address, settings.port), failure)) {
        error = "cannot listen on " + settings.listenAddress + ":" + std::to_string(settings.port) +
                ": " + failure.message();
        // The acceptor has not been started, so no handler holds it and this reset destroys it,
        // while the loop its socket belongs to still exists.
        running->acceptor.reset();
        running->pool.Stop();
        return false;
    }
    if (!settings.metricsAddress.empty() &&
        !OpenMetrics(*running, settings.metricsAddress, settings.metricsPort, error)) {
        running->acceptor.reset();
        running->pool.Stop();
        return false;
    }
    // Asked of the socket rather than the settings, because with port 0 the system picks the
    // number.
    m_port = running->acceptor->Port();
    m_maxClients = settings.maxClients;
    running->leftOut = std::make_shared<LeftOutLogTimer>(running->pool.First(), running->context);
    running->leftOut->Start();
    running->acceptor->Start();
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_running = std::move(running);
    return true;
}

// The census and the listener stay local until the port is open, so a failure leaves `running` as
// it was.
bool DirectoryServer::OpenMetrics(Running& running, const std::string& address, uint16_t port,
                                  std::string& error) {
    asio::ip::address_v4 parsed;
    if (!ParseIpv4(address, parsed)) {
        error = "not an IPv4 address: " + address;
        return false;
    }
    ServerContext* context = running.context.get();
    auto census =
        std::make_unique<RecordCensus>(*context->stores,
                                       RecordCensus::Kinds{{kExchangeKindNames[0], QK_PRIMARY},
                                                           {kExchangeKindNames[1], QK_SECONDARY}},
                                       kCensusInterval);
    std::error_code failure;
    std::shared_ptr<MetricsListener> metrics = MetricsListener::Open(
        running.pool.First(), asio::ip::tcp::endpoint(parsed, port), context->metrics, failure);
    if (metrics == nullptr) {
        error = "cannot serve metrics on " + address + ":" + std::to_string(port) + ": " +
                failure.message();
        return false;
    }
    // Moving the unique_ptr into `running` does not move the census, so this pointer holds until
    // CloseMetrics, which clears the gauge source before it destroys the census.
    RecordCensus* counts = census.get();
    context->metrics->SetGaugeSource([context, counts] {
        ServerGauges gauges;
        gauges.directoryUp = !context->stores->Outages().Down();
        gauges.records = counts->Counts();
        gauges.throttledAddresses = context->throttle.Slowed(LoginThrottle::Clock::now());
        return gauges;
    });
    running.census = std::move(census);
    running.metrics = std::move(metrics);
    // The real port is remembered, so an endpoint opened on port 0 can be reopened at the same
    // number by ServeMetricsOn.
    m_metricsPort = running.metrics->Port();
    m_metricsListen = address + ":" + std::to_string(m_metricsPort);
    running.metrics->Start();
    return true;
}

void DirectoryServer::CloseMetrics(Running& running) {
    if (running.metrics != nullptr) running.metrics->Stop();
    running.metrics.reset();
    // The gauges read the context and the census: no scrape reads them after this.
    running.context->metrics->SetGaugeSource({});
    if (running.census != nullptr) running.census->Stop();
    running.census.reset();
    m_metricsPort = 0;
    m_metricsListen.clear();
}

// An empty `listen` turns metrics off. A malformed one is refused before the old endpoint is
// touched. If the new one cannot open, the previous one is tried again, and the result is still
// false.
bool DirectoryServer::ServeMetricsOn(const std::string& listen, std::string& error) {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    if (m_running == nullptr) return true;
    std::string address;
    uint16_t port = 0;
    if (!listen.empty() && !ParseListenAddress(listen, address, port)) {
        error = "bad value for metrics-listen: " + listen;
        return false;
    }
    // The old endpoint goes first: the new one may want its port.
    const std::string previous = m_metricsListen;
    // CloseMetrics clears m_metricsListen, hence the copy taken above.
    CloseMetrics(*m_running);
    if (listen.empty() || OpenMetrics(*m_running, address, port, error)) return true;
    std::string again;
    // The second attempt writes to `again`, so `error` keeps the reason the new endpoint failed.
    if (!previous.empty() && ParseListenAddress(previous, address, port)) {
        (void)OpenMetrics(*m_running, address, port, again);
    }
    return false;
}

void DirectoryServer::ApplyWhileServing(const ServerConfig& config) {
    if (m_running == nullptr) return;
    ServerContext& context = *m_running->context;
    context.login.Set(config.credentials);
    context.admission.SetLimits(config.maxPerAddress, config.maxUnauthenticated);
    context.throttle.SetSlowedPerMaxDelay(config.maxPerAddress);
    context.loginTimeoutMs = config.loginTimeout.count();
    context.logLevel = config.logLevel;
    // exchange stores the new limit and returns the old one, so sessions compute their deadlines
    // again with the new value already in place, and are left alone when it did not change.
    if (context.idleTimeoutSeconds.exchange(config.idleTimeoutSeconds) !=
        config.idleTimeoutSeconds) {
        for (const auto& session : context.sessions.Snapshot()) session->TimeoutsChanged();
    }
}

bool DirectoryServer::SetTlsCertificate(const std::string& certificatePem,
                                        const std::string& keyPem, std::string& error) {
    if (m_running == nullptr || m_running->context->tls.Get() == nullptr) {
        error = "the server was started without TLS";
        return false;
    }
    // The new context is complete before it replaces the old, so a bad certificate or key leaves
    // the current one in use.
    TlsContext tls = MakeTlsContext(certificatePem, keyPem, error);
    if (tls == nullptr) return false;
    m_running->context->tls.Set(std::move(tls));
    return true;
}

// The lock is held to the end: a second caller waits, then finds nothing running and returns.
void DirectoryServer::Stop() {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    if (m_running == nullptr) return;
    Running& running = *m_running;
    // Its timers and sockets belong to a loop: the pool must not outlive
    // the last hold on it, which the loop's handlers keep from here on.
    CloseMetrics(running);
    running.acceptor->Stop();
    for (const auto& session : running.context->sessions.Snapshot()) session->Shutdown();
    const auto deadline = std::chrono::steady_clock::now() + kGoodbyeTime;
    // Each session gives its place back as it finishes, so Live() falling to 0 ends the wait
    // early. Otherwise it gives up after two seconds, and stopping goes on with sessions still
    // open.
    while (running.context->admission.Live() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    running.acceptor.reset();
    // The store threads post their answers to the serving loops: they stop
    // while those still run.
    running.context->lookups->Stop();
    // Its timer runs on the pool's first loop, so it is stopped before the pool.
    running.leftOut->Stop();
    running.leftOut.reset();
    running.pool.Stop();
    // Nothing logs from here on: the counts still untold go last.
    running.context->LogLeftOut(true);
    m_running.reset();
}

}  // namespace tov::server
