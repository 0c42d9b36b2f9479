// The counters of a running server, for the Prometheus text exposition.
// Every update is one or two relaxed atomic additions, so counting costs
// the serving threads next to nothing; a scrape reads them as they are.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tov::server {

// The label values of the exchange counters: one counter for every kind
// and outcome, each given by its index.
struct ExchangeLabels {
    std::vector<std::string> kinds;
    std::vector<std::string> outcomes;
};

// What the server holds now, read at every scrape.
struct ServerGauges {
    bool directoryUp = true;
    // Records held, by kind name; empty while not counted yet.
    std::vector<std::pair<std::string, int64_t>> records;
    size_t throttledAddresses = 0;
};

class ServerMetrics {
public:
    // Upper bounds of the request time buckets, in seconds: a lookup on a
    // small directory takes a few hundred microseconds, a hung database
    // the query deadline (seconds).
    static constexpr std::array<double, 17> kBuckets = {
        0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
        0.05,    0.1,    0.25,    0.5,    1,     2.5,    5,     10};

    void ConnectionOpened();
    void ConnectionClosed();
    void ConnectionRefused();
    void LoggedIn();
    void LoginFailed();
    // A login attempt held back by the login throttle before it was judged.
    void LoginThrottled();
    explicit ServerMetrics(ExchangeLabels labels);

    // Where the gauges come from; set before the first scrape.
    void SetGaugeSource(std::function<ServerGauges()> source);

    void Exchange(size_t kind, size_t outcome, uint32_t records, std::chrono::nanoseconds took);

    // TLS: each handshake by connection and outcome, each control
    // connection's protocol version, and each plain login refused.
    enum class TlsChannel { Control, Data };
    enum class TlsOutcome { Ok, Failed, NotResumed };
    enum class TlsVersion { Tls12, Tls13, Other };
    void TlsHandshake(TlsChannel channel, TlsOutcome outcome);
    void TlsEstablished(TlsVersion version);
    void PlainLoginRefused();

    // The text exposition format, version 0.0.4.
    std::string Render() const;

private:
    using Counter = std::atomic<uint64_t>;

    std::atomic<int64_t> m_connectionsOpen{0};
    Counter m_connections{0};
    Counter m_refused{0};
    Counter m_logins{0};
    Counter m_failedLogins{0};
    Counter m_throttledLogins{0};
    mutable std::mutex m_sourceMutex;
    std::function<ServerGauges()> m_gauges;
    const ExchangeLabels m_labels;
    std::unique_ptr<Counter[]> m_exchanges;  // by kind, then outcome
    Counter m_records{0};
    // Observations per bucket (not cumulative), the last one past every bound.
    std::array<Counter, kBuckets.size() + 1> m_timeBuckets{};
    Counter m_timeSumNanoseconds{0};

    std::array<Counter, 6> m_tlsHandshakes{};  // by channel, then outcome
    std::array<Counter, 3> m_tlsVersions{};
    Counter m_plainLoginsRefused{0};
    void RenderTls(std::string& out) const;
};

}  // namespace tov::server
