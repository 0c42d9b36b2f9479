// What every connection of a running server shares: its settings, the store
// connections, the admission bounds, the login throttle, the passive ports
// and the list of live sessions. Sessions hold it by shared pointer, so it
// outlives the last of them however the server stops.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "server/limits/connection_admission.h"
#include "server/limits/login_throttle.h"
#include "server/limits/passive_ports.h"
#include "server/net/login_settings.h"
#include "server/net/server_config.h"
#include "server/net/tls_settings.h"
#include "server/service/log_rate_limit.h"
#include "server/service/server_log.h"
#include "server/store/store_pool.h"
#include "server/store/store_workers.h"

namespace tov::server {

class ClientConnection;

// The live sessions, so that stopping can reach each of them.
class SessionRegistry {
public:
    using Ticket = ConnectionAdmission::Ticket;

    void Add(Ticket ticket, const std::shared_ptr<ClientConnection>& session) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions[ticket] = session;
    }
    void Remove(Ticket ticket) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions.erase(ticket);
    }
    std::shared_ptr<ClientConnection> Find(Ticket ticket) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_sessions.find(ticket);
        return it == m_sessions.end() ? nullptr : it->second.lock();
    }
    std::vector<std::shared_ptr<ClientConnection>> Snapshot() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::shared_ptr<ClientConnection>> live;
        live.reserve(m_sessions.size());
        for (const auto& [key, session] : m_sessions) {
            if (auto held = session.lock()) live.push_back(std::move(held));
        }
        return live;
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<Ticket, std::weak_ptr<ClientConnection>> m_sessions;
};

inline LoginThrottle::Policy ThrottlePolicy(const ServerConfig& config) {
    LoginThrottle::Policy policy;
    policy.freeFailures = config.freeLoginFailures;
    policy.firstDelay = config.loginDelayFirst;
    policy.maxDelay = config.loginDelayCap;
    policy.memory = config.loginFailureMemory;
    policy.slowedPerMaxDelay = config.maxPerAddress;
    return policy;
}

// One store thread per connection the pool keeps.
inline size_t StoreThreads(const ServerConfig& config) {
    return static_cast<size_t>(config.threads > 0 ? config.threads : 1);
}

struct ServerContext {
    ServerContext(ServerConfig settings, std::unique_ptr<StorePool> pool)
        : config(std::move(settings)),
          stores(std::move(pool)),
          lookups(std::make_unique<StoreWorkers>(*stores, StoreThreads(config),
                                                 static_cast<size_t>(config.maxClients))),
          admission(config.maxClients, config.maxPerAddress, config.maxUnauthenticated),
          throttle(ThrottlePolicy(config)),
          ports(config.passivePorts),
          login(config.credentials),
          metrics(config.metrics != nullptr ? config.metrics : NewServerMetrics()),
          logLevel(config.logLevel),
          idleTimeoutSeconds(config.idleTimeoutSeconds),
          loginTimeoutMs(config.loginTimeout.count()) {}

    Milliseconds LoginTimeout() const {
        return Milliseconds(loginTimeoutMs.load(std::memory_order_relaxed));
    }
    std::chrono::seconds IdleTimeout() const {
        return std::chrono::seconds(idleTimeoutSeconds.load(std::memory_order_relaxed));
    }

    // Whether events of `level` are written: asked before building one that
    // is often left out (the trace and debug lines of every session).
    bool Logs(LogLevel level) const { return level >= logLevel.load(std::memory_order_relaxed); }
    void Log(const LogEvent& event) const {
        if (Logs(event.Level())) WriteLog(config.log, event.Text());
    }
    // An event of a kind a client can cause at will, written at a bounded rate.
    void LogLimited(LogRateLimit& limit, const LogEvent& event) const {
        if (!Logs(event.Level())) return;
        if (auto passed = limit.Pass(event.Text(), LogRateLimit::Clock::now())) {
            WriteLog(config.log, *passed);
        }
    }
    // The counts of lines left out in intervals that have ended with no
    // line after them; with `ending`, every count left.
    void LogLeftOut(bool ending) const {
        for (LogRateLimit* limit : {&foreignDataLog, &refusalLog, &strangerLog}) {
            auto count = ending ? limit->Remaining() : limit->Overdue(LogRateLimit::Clock::now());
            // Counted only if they passed the level: always written.
            if (count) WriteLog(config.log, *count);
        }
    }

    const ServerConfig config;
    const std::unique_ptr<StorePool> stores;
    // Every lookup runs on these, never on a serving thread.
    const std::unique_ptr<StoreWorkers> lookups;
    ConnectionAdmission admission;
    LoginThrottle throttle;
    PassivePortPool ports;
    // config.credentials until a reload replaces them.
    LoginSettings login;
    // Null when the server offers no TLS; a reload may replace it.
    TlsSettings tls;
    SessionRegistry sessions;
    // Refused data connections, refused control connections, and the ends
    // of sessions that never logged in.
    mutable LogRateLimit foreignDataLog{"refused data connections"};
    mutable LogRateLimit refusalLog{"refused connections"};
    mutable LogRateLimit strangerLog{"sessions not logged in"};
    const std::shared_ptr<ServerMetrics> metrics;
    // What a reload changes while serving; config keeps the values of the
    // start. The admission bounds and the throttle have setters of their own.
    std::atomic<LogLevel> logLevel;
    std::atomic<int> idleTimeoutSeconds;
    std::atomic<Milliseconds::rep> loginTimeoutMs;
};

}  // namespace tov::server
