/*
 * Counts the server's events in atomics and writes them out as Prometheus text. The event methods
 * add to the counters without a lock, so they can run on many threads at once; the mutex guards
 * just the gauge source, a function that Render calls for values kept elsewhere. Render loads the
 * counters one after another while they may still change, so one scrape is not a snapshot of a
 * single moment. ExchangeLabels fixes the size of the exchange table and names its cells.
 */
#include "server/service/server_metrics.h"

#include <cstdio>
#include <utility>

#include "server/service/process_metrics.h"

#ifndef TOV_VERSION
#define TOV_VERSION "unknown"
#endif

namespace tov::server {
namespace {

// Relaxed order is enough as each counter stands alone: no addition is lost, but nothing may be
// concluded from one counter about another or about other memory.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The HELP and TYPE lines of a family come once, before its samples; call this first, then Sample
// for each series.
void Family(std::string& out, const char* name, const char* type, const char* help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Sample(std::string& out, const std::string& name, uint64_t value) {
    out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

// %g drops trailing zeros, so a bound of 0.5 reads "0.5" and 1.0 reads "1" in the le label.
std::string Bound(double seconds) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

// The table's size is read from m_labels, not from `labels`, which has been moved from by then.
// Members are initialized in the order they are declared, so m_labels must be declared before
// m_exchanges.
ServerMetrics::ServerMetrics(ExchangeLabels labels)
    : m_labels(std::move(labels)),
      m_exchanges(std::make_unique<Counter[]>(m_labels.kinds.size() * m_labels.outcomes.size())) {}

void ServerMetrics::ConnectionOpened() {
    m_connectionsOpen.fetch_add(1, kRelaxed);
    m_connections.fetch_add(1, kRelaxed);
}

void ServerMetrics::ConnectionClosed() { m_connectionsOpen.fetch_sub(1, kRelaxed); }

void ServerMetrics::ConnectionRefused() { m_refused.fetch_add(1, kRelaxed); }

void ServerMetrics::LoggedIn() { m_logins.fetch_add(1, kRelaxed); }

void ServerMetrics::LoginThrottled() { m_throttledLogins.fetch_add(1, kRelaxed); }

// Replaces the earlier source. As Render calls the source under the same mutex, this waits for a
// running call to end, and the old source is not called afterwards.
void ServerMetrics::SetGaugeSource(std::function<ServerGauges()> source) {
    std::lock_guard<std::mutex> lock(m_sourceMutex);
    m_gauges = std::move(source);
}

void ServerMetrics::LoginFailed() { m_failedLogins.fetch_add(1, kRelaxed); }

void ServerMetrics::Exchange(size_t kind, size_t outcome, uint32_t records,
                             std::chrono::nanoseconds took) {
    // One row per kind, one cell per outcome: with 3 outcomes, kind 1 and outcome 2 give cell 5.
    // The indices are not checked, so both must lie within the labels given to the constructor.
    m_exchanges[kind * m_labels.outcomes.size() + outcome].fetch_add(1, kRelaxed);
    if (records > 0) m_records.fetch_add(records, kRelaxed);
    const double seconds = std::chrono::duration<double>(took).count();
    // Finds the first bound not below the time, so a time equal to a bound counts within it, as le
    // demands. With bounds 0.1 and 0.5, 0.1 s goes to slot 0, 0.3 s to slot 1 and 2 s to slot 2,
    // one past the last bound; m_timeBuckets therefore needs one slot more than kBuckets.
    size_t bucket = 0;
    while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
    m_timeBuckets[bucket].fetch_add(1, kRelaxed);
    // A negative duration adds nothing; cast to unsigned it would add a huge number to the sum.
    m_timeSumNanoseconds.fetch_add(static_cast<uint64_t>(took.count() > 0 ? took.count() : 0),
                                   kRelaxed);
}

std::string ServerMetrics::Render() const {
    std::string out;
    out.reserve(8192);
    Family(out, "tovdird_build_info", "gauge", "The version of tovdird serving, as a label.");
    out.append("tovdird_build_info{version=\"").append(TOV_VERSION).append("\"} 1\n");
    ServerGauges gauges;
    {
        // The source runs with the lock held, so it must not call SetGaugeSource or Render on this
        // object, which would lock the same mutex again. The block ends the lock before the text
        // is built.
        std::lock_guard<std::mutex> lock(m_sourceMutex);
        if (m_gauges) gauges = m_gauges();
    }
    Family(out, "tovdird_directory_up", "gauge",
           "1 while the directory answers, 0 during an outage (requests get 451).");
    Sample(out, "tovdird_directory_up", gauges.directoryUp ? 1 : 0);
    if (!gauges.records.empty()) {
        Family(out, "tovdird_records", "gauge", "Records the directory holds, by kind.");
        // The kind goes between the quotes as it is, so it must hold no quote, backslash or line
        // feed.
        for (const auto& [kind, count] : gauges.records) {
            Sample(out, "tovdird_records{kind=\"" + kind + "\"}",
                   count > 0 ? static_cast<uint64_t>(count) : 0);
        }
    }
    Family(out, "tovdird_throttled_addresses", "gauge",
           "Source addresses whose login attempts the login throttle delays now.");
    Sample(out, "tovdird_throttled_addresses", gauges.throttledAddresses);
    Family(out, "tovdird_connections", "gauge", "Client connections open now.");
    // Held signed and shown as 0 when negative, since the cast to unsigned would turn -1 into
    // 18446744073709551615.
    const int64_t open = m_connectionsOpen.load(kRelaxed);
    Sample(out, "tovdird_connections", open > 0 ? static_cast<uint64_t>(open) : 0);
    Family(out, "tovdird_connections_total", "counter", "Client connections admitted.");
    Sample(out, "tovdird_connections_total", m_connections.load(kRelaxed));
    Family(out, "tovdird_connections_refused_total", "counter",
           "Client connections refused for want of room.");
    Sample(out, "tovdird_connections_refused_total", m_refused.load(kRelaxed));
    Family(out, "tovdird_logins_total", "counter",
           "Login attempts: ok, refused (a wrong password), throttled (held back by the login "
           "throttle before being judged, and counted again as ok or refused).");
    Sample(out, R"(tovdird_logins_total{result="ok"})", m_logins.load(kRelaxed));
    Sample(out, R"(tovdird_logins_total{result="refused"})", m_failedLogins.load(kRelaxed));
    Sample(out, R"(tovdird_logins_total{result="throttled"})", m_throttledLogins.load(kRelaxed));

    Family(out, "tovdird_exchanges_total", "counter", "Query exchanges by kind and outcome.");
    const size_t outcomes = m_labels.outcomes.size();
    // Cells still at 0 are written too, so each series exists from the first scrape on. The index
    // must be computed as in Exchange.
    for (size_t kind = 0; kind < m_labels.kinds.size(); ++kind) {
        for (size_t outcome = 0; outcome < outcomes; ++outcome) {
            Sample(out,
                   "tovdird_exchanges_total{kind=\"" + m_labels.kinds[kind] + "\",outcome=\"" +
                       m_labels.outcomes[outcome] + "\"}",
                   m_exchanges[kind * outcomes + outcome].load(kRelaxed));
        }
    }
    Family(out, "tovdird_records_served_total", "counter", "Directory records delivered.");
    Sample(out, "tovdird_records_served_total", m_records.load(kRelaxed));

    Family(out, "tovdird_request_duration_seconds", "histogram",
           "Time from a RETR line to its closing reply.");
    // Slots hold separate counts, but a Prometheus bucket includes all smaller ones: slots 4, 2
    // and 1 are written as 4, 6 and 7.
    uint64_t cumulative = 0;
    for (size_t bucket = 0; bucket < kBuckets.size(); ++bucket) {
        cumulative += m_timeBuckets[bucket].load(kRelaxed);
        Sample(out,
               "tovdird_request_duration_seconds_bucket{le=\"" + Bound(kBuckets[bucket]) + "\"}",
               cumulative);
    }
    // The last slot holds times above the highest bound.
    cumulative += m_timeBuckets[kBuckets.size()].load(kRelaxed);
    Sample(out, "tovdird_request_duration_seconds_bucket{le=\"+Inf\"}", cumulative);
    // Kept in whole nanoseconds and divided here: 1500000000 becomes 1.500000000 seconds.
    char sum[48];
    (void)std::snprintf(sum, sizeof sum, "%.9f",
                        static_cast<double>(m_timeSumNanoseconds.load(kRelaxed)) / 1e9);
    out.append("tovdird_request_duration_seconds_sum ").append(sum).append("\n");
    // Taken from the same running total as the +Inf bucket, so the two agree even when exchanges
    // end during the scrape.
    Sample(out, "tovdird_request_duration_seconds_count", cumulative);
    AppendProcessMetrics(out);
    RenderTls(out);
    return out;
}

void ServerMetrics::TlsHandshake(TlsChannel channel, TlsOutcome outcome) {
    // Three outcomes per channel: channel 1 with outcome 1 is cell 4. The enum values must follow
    // the order of the name tables in RenderTls, which reads the cells back by the same formula.
    m_tlsHandshakes[static_cast<size_t>(channel) * 3 + static_cast<size_t>(outcome)].fetch_add(
        1, kRelaxed);
}

void ServerMetrics::TlsEstablished(TlsVersion version) {
    m_tlsVersions[static_cast<size_t>(version)].fetch_add(1, kRelaxed);
}

void ServerMetrics::PlainLoginRefused() { m_plainLoginsRefused.fetch_add(1, kRelaxed); }

// A new channel, outcome or version needs its name here, a larger loop bound and room in the
// counter array; a new outcome also changes the factor 3 in TlsHandshake.
void ServerMetrics::RenderTls(std::string& out) const {
    static constexpr const char* kChannels[] = {"control", "data"};
    static constexpr const char* kOutcomes[] = {"ok", "failed", "not_resumed"};
    static constexpr const char* kVersions[] = {"TLSv1.2", "TLSv1.3", "other"};
    Family(out, "tovdird_tls_handshakes_total", "counter",
           "TLS handshakes by connection and outcome (not_resumed: a data connection that did "
           "not resume its control connection's session).");
    for (size_t channel = 0; channel < 2; ++channel) {
        for (size_t outcome = 0; outcome < 3; ++outcome) {
            Sample(out,
                   std::string("tovdird_tls_handshakes_total{connection=\"") + kChannels[channel] +
                       "\",outcome=\"" + kOutcomes[outcome] + "\"}",
                   m_tlsHandshakes[channel * 3 + outcome].load(kRelaxed));
        }
    }
    Family(out, "tovdird_tls_sessions_total", "counter",
           "Control connections secured, by TLS protocol version.");
    for (size_t version = 0; version < 3; ++version) {
        Sample(out,
               std::string("tovdird_tls_sessions_total{version=\"") + kVersions[version] + "\"}",
               m_tlsVersions[version].load(kRelaxed));
    }
    Family(out, "tovdird_tls_plain_logins_refused_total", "counter",
           "USER lines refused for coming before AUTH TLS.");
    Sample(out, "tovdird_tls_plain_logins_refused_total", m_plainLoginsRefused.load(kRelaxed));
}

}  // namespace tov::server
