#include "server/net/directory_server.h"

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "server/limits/descriptor_budget.h"
#include "server/net/client_connection.h"
#include "server/net/connection_acceptor.h"
#include "server/net/io_context_pool.h"
#include "server/net/left_out_log_timer.h"
#include "server/net/metrics_listener.h"
#include "server/net/server_context.h"
#include "server/store/directory_open.h"

namespace tov::server {
namespace {

// How long stopping waits for the sessions to say goodbye to their clients.
constexpr auto kGoodbyeTime = std::chrono::seconds(2);
constexpr int kMostDefaultThreads = 4;

// A handler that throws ends its own work only; the thread goes on serving.
void RunWorker(asio::io_context& io, const ServerContext& context) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            try {
                context.Log(std::string("a connection's work failed: ") + e.what());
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
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long value = std::strtol(portText.c_str(), nullptr, 10);
    if (value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

int DefaultThreadCount() {
    const unsigned processors = std::thread::hardware_concurrency();
    if (processors == 0) return 2;
    return static_cast<int>(std::min<unsigned>(processors, kMostDefaultThreads));
}

struct DirectoryServer::Running {
    std::shared_ptr<ServerContext> context;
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
    if (!config.metricsAddress.empty() && !ParseIpv4(config.metricsAddress, metricsAddress)) {
        error = "not an IPv4 address: " + config.metricsAddress;
        return false;
    }
    const int threads = config.threads > 0 ? config.threads : DefaultThreadCount();
    const DescriptorCheck descriptors = FitDescriptorLimit(config.maxClients, threads);
    if (!descriptors.note.empty()) WriteLog(config.log, descriptors.note);
    if (descriptors.maxClients == 0) {
        error = "the descriptor limit (ulimit -n) leaves no room for a single client";
        return false;
    }
    config.maxClients = descriptors.maxClients;
    config.threads = threads;
    // A thread holds a store only while it answers one request.
    stores->SetMaxIdle(static_cast<size_t>(threads));
    stores->Outages().SetSink([config](const std::string& line) { WriteLog(config.log, line); });

    TlsContext tls;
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
    if (started < threads) {
        WriteLog(settings.log,
                 "serving on " + std::to_string(started) + " threads only: " + threadError);
    }
    running->acceptor = std::make_shared<ConnectionAcceptor>(running->pool, running->context);
    std::error_code failure;
    if (!running->acceptor->Listen(asio::ip::tcp::endpoint(address, settings.port), failure)) {
        error = "cannot listen on " + settings.listenAddress + ":" + std::to_string(settings.port) +
                ": " + failure.message();
        running->acceptor.reset();
        running->pool.Stop();
        return false;
    }
    if (!settings.metricsAddress.empty()) {
        running->metrics = MetricsListener::Open(
            running->pool.First(), asio::ip::tcp::endpoint(metricsAddress, settings.metricsPort),
            running->context->metrics, failure);
        if (running->metrics == nullptr) {
            error = "cannot serve metrics on " + settings.metricsAddress + ":" +
                    std::to_string(settings.metricsPort) + ": " + failure.message();
            running->acceptor.reset();
            running->pool.Stop();
            return false;
        }
        m_metricsPort = running->metrics->Port();
        running->metrics->Start();
    }
    m_port = running->acceptor->Port();
    m_maxClients = settings.maxClients;
    running->leftOut = std::make_shared<LeftOutLogTimer>(running->pool.First(), running->context);
    running->leftOut->Start();
    running->acceptor->Start();
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_running = std::move(running);
    return true;
}

void DirectoryServer::SetCredentials(Credentials credentials) {
    if (m_running != nullptr) m_running->context->login.Set(std::move(credentials));
}

bool DirectoryServer::SetTlsCertificate(const std::string& certificatePem,
                                        const std::string& keyPem, std::string& error) {
    if (m_running == nullptr || m_running->context->tls.Get() == nullptr) {
        error = "the server was started without TLS";
        return false;
    }
    TlsContext tls = MakeTlsContext(certificatePem, keyPem, error);
    if (tls == nullptr) return false;
    m_running->context->tls.Set(std::move(tls));
    return true;
}

void DirectoryServer::Stop() {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    if (m_running == nullptr) return;
    Running& running = *m_running;
    // Its timers and sockets belong to a loop: the pool must not outlive
    // the last hold on it, which the loop's handlers keep from here on.
    if (running.metrics != nullptr) running.metrics->Stop();
    running.metrics.reset();
    running.acceptor->Stop();
    for (const auto& session : running.context->sessions.Snapshot()) session->Shutdown();
    const auto deadline = std::chrono::steady_clock::now() + kGoodbyeTime;
    while (running.context->admission.Live() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    running.acceptor.reset();
    // The store threads post their answers to the serving loops: they stop
    // while those still run.
    running.context->lookups->Stop();
    running.leftOut->Stop();
    running.leftOut.reset();
    running.pool.Stop();
    // Nothing logs from here on: the counts still untold go last.
    running.context->LogLeftOut(true);
    m_running.reset();
}

}  // namespace tov::server
