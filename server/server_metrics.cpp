/*
 * Counts connections, logins and query exchanges in atomic counters and renders them as Prometheus
 * text. The event methods only add to or subtract from counters, so threads can call them without
 * a lock. Render reads the counters one by one and turns the separate time buckets into the
 * cumulative ones a histogram needs. The enum values serve as array indexes on the way in and are
 * cast back to label names on the way out.
 */
#include "server/server_metrics.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "query/query_formats.h"

namespace tov::server {
namespace {

// Relaxed order is enough because no other data is published through a counter. A rendering made
// during an update may show one counter ahead of a related one.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The attribute lets the compiler check the arguments against the format string, which a plain
// variadic function would not get.
void Add(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Add(std::string& out, const char* format, ...) {
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    const int n = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // vsnprintf returns the length the full text needs, not what it wrote. A text of 300
    // characters therefore adds its first 255, and a negative result adds nothing.
    if (n > 0) out.append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

// Both header lines go through one Add and must fit its buffer together.
void Family(std::string& out, const char* name, const char* type, const char* help) {
    Add(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator is not handled; the last
// one leaves the switch for the return below, which also covers values outside the enum.
const char* ExchangeKindName(ExchangeKind kind) {
    switch (kind) {
        case ExchangeKind::Primary:
            return "primary";
        case ExchangeKind::Secondary:
            return "secondary";
        case ExchangeKind::Unknown:
            break;
    }
    return "unknown";
}

const char* ExchangeOutcomeName(ExchangeOutcome outcome) {
    switch (outcome) {
        case ExchangeOutcome::Ok:
            return "ok";
        case ExchangeOutcome::BadRequest:
            return "bad_request";
        case ExchangeOutcome::ServerFault:
            return "server_fault";
        case ExchangeOutcome::NoDataConnection:
            return "no_data_connection";
        case ExchangeOutcome::Aborted:
            break;
    }
    return "aborted";
}

ExchangeKind ExchangeKindOf(uint32_t queryKind) {
    if (queryKind == QK_PRIMARY) return ExchangeKind::Primary;
    if (queryKind == QK_SECONDARY) return ExchangeKind::Secondary;
    return ExchangeKind::Unknown;
}

// The first counter is a gauge that ConnectionClosed lowers again, the second only rises. Each
// call needs exactly one ConnectionClosed later, or the gauge drifts.
void ServerMetrics::ConnectionOpened() {
    m_connectionsOpen.fetch_add(1, kRelaxed);
    m_connections.fetch_add(1, kRelaxed);
}

void ServerMetrics::ConnectionClosed() { m_connectionsOpen.fetch_sub(1, kRelaxed); }

// Leaves the gauge alone, so a refused connection must not be followed by ConnectionClosed.
void ServerMetrics::ConnectionRefused() { m_refused.fetch_add(1, kRelaxed); }

void ServerMetrics::LoggedIn() { m_sessions.fetch_add(1, kRelaxed); }

void ServerMetrics::LoginFailed() { m_failedLogins.fetch_add(1, kRelaxed); }

void ServerMetrics::Exchange(ExchangeKind kind, ExchangeOutcome outcome, uint32_t records,
                             std::chrono::nanoseconds took) {
    m_exchanges[static_cast<size_t>(kind)][static_cast<size_t>(outcome)].fetch_add(1, kRelaxed);
    if (records > 0) m_records.fetch_add(records, kRelaxed);
    const double seconds = std::chrono::duration<double>(took).count();
    // Finds the first bound that is not below the time, so the bounds must ascend and a time equal
    // to a bound belongs to it, as "le" demands. With bounds 0.1 and 0.5, for example, 0.1 s goes
    // to slot 0, 0.3 s to slot 1 and 2 s to slot 2, the extra slot past the last bound.
    size_t bucket = 0;
    while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
    m_timeBuckets[bucket].fetch_add(1, kRelaxed);
    // A negative duration adds 0; cast to unsigned it would add a huge number.
    m_timeSumNanoseconds.fetch_add(static_cast<uint64_t>(took.count() > 0 ? took.count() : 0),
                                   kRelaxed);
}

std::string ServerMetrics::Render() const {
    std::string out;
    out.reserve(4096);
    Family(out, "tovdird_connections", "gauge", "Client connections open now.");
    Add(out, "tovdird_connections %lld\n",
        static_cast<long long>(m_connectionsOpen.load(kRelaxed)));
    Family(out, "tovdird_connections_total", "counter", "Client connections admitted.");
    Add(out, "tovdird_connections_total %llu\n",
        static_cast<unsigned long long>(m_connections.load(kRelaxed)));
    Family(out, "tovdird_connections_refused_total", "counter",
           "Client connections refused for want of room.");
    Add(out, "tovdird_connections_refused_total %llu\n",
        static_cast<unsigned long long>(m_refused.load(kRelaxed)));
    Family(out, "tovdird_sessions_total", "counter", "Successful logins.");
    Add(out, "tovdird_sessions_total %llu\n",
        static_cast<unsigned long long>(m_sessions.load(kRelaxed)));
    Family(out, "tovdird_failed_logins_total", "counter", "Refused logins.");
    Add(out, "tovdird_failed_logins_total %llu\n",
        static_cast<unsigned long long>(m_failedLogins.load(kRelaxed)));

    Family(out, "tovdird_exchanges_total", "counter", "Query exchanges by kind and outcome.");
    // Combinations that never occurred are written too, with 0, so every series exists from the
    // first scrape.
    for (size_t kind = 0; kind < kExchangeKinds; ++kind) {
        for (size_t outcome = 0; outcome < kExchangeOutcomes; ++outcome) {
            Add(out, "tovdird_exchanges_total{kind=\"%s\",outcome=\"%s\"} %llu\n",
                ExchangeKindName(static_cast<ExchangeKind>(kind)),
                ExchangeOutcomeName(static_cast<ExchangeOutcome>(outcome)),
                static_cast<unsigned long long>(m_exchanges[kind][outcome].load(kRelaxed)));
        }
    }
    Family(out, "tovdird_records_served_total", "counter", "Directory records delivered.");
    Add(out, "tovdird_records_served_total %llu\n",
        static_cast<unsigned long long>(m_records.load(kRelaxed)));

    Family(out, "tovdird_request_duration_seconds", "histogram",
           "Time from a RETR line to its closing reply.");
    // Each slot holds only its own times, but a bucket line must count all times up to its bound:
    // slots of 3, 2 and 1 are written as 3, 5 and 6.
    uint64_t cumulative = 0;
    for (size_t bucket = 0; bucket < kBuckets.size(); ++bucket) {
        cumulative += m_timeBuckets[bucket].load(kRelaxed);
        Add(out, "tovdird_request_duration_seconds_bucket{le=\"%g\"} %llu\n", kBuckets[bucket],
            static_cast<unsigned long long>(cumulative));
    }
    cumulative += m_timeBuckets[kBuckets.size()].load(kRelaxed);
    Add(out, "tovdird_request_duration_seconds_bucket{le=\"+Inf\"} %llu\n",
        static_cast<unsigned long long>(cumulative));
    Add(out, "tovdird_request_duration_seconds_sum %.9f\n",
        static_cast<double>(m_timeSumNanoseconds.load(kRelaxed)) / 1e9);
    // Taken from the buckets just read rather than from a counter of its own, so it equals the
    // +Inf line even while exchanges are being recorded.
    Add(out, "tovdird_request_duration_seconds_count %llu\n",
        static_cast<unsigned long long>(cumulative));
    return out;
}

}  // namespace tov::server
