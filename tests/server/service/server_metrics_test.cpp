/*
 * Drives ServerMetrics through the events of clients coming and going, then looks for exact lines
 * in the text that Render returns. The constructor takes the label names, and Exchange picks them
 * by index, kind first and outcome second. Counts are kept in the object and each test builds its
 * own, so none carries over. The directory gauges work the other way round: a callback handed to
 * SetGaugeSource supplies them.
 */
#include "server/service/server_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tov::server {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The newlines on both sides make this a match of a whole line, so a value of 1 is not found in
// 10. The very first line of the text has no newline before it and cannot be matched.
bool Has(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(ServerMetrics, RendersEveryCounterInTheTextFormat) {
    ServerMetrics metrics(ExchangeLabels{{"primary", "secondary"}, {"ok", "aborted"}});
    metrics.ConnectionOpened();
    metrics.ConnectionOpened();
    metrics.ConnectionClosed();
    metrics.ConnectionRefused();
    metrics.LoggedIn();
    metrics.LoginFailed();
    metrics.LoginFailed();
    metrics.LoginThrottled();
    // Kind 0 is primary and 1 secondary; outcome 0 is ok and 1 aborted. The third argument is the
    // number of records, 5 + 0 + 0 + 2 = 7 in all.
    metrics.Exchange(0, 0, 5, microseconds(30));         // first bucket
    metrics.Exchange(0, 0, 0, microseconds(300));        // the 0.0005 bucket
    metrics.Exchange(1, 1, 0, milliseconds(3));          // the 0.005 bucket
    metrics.Exchange(1, 0, 2, std::chrono::seconds(9));  // the last bound, 10 s

    const std::string text = metrics.Render();
    // The first line is out of reach of Has, so it is checked by position.
    EXPECT_EQ(text.rfind("# HELP tovdird_build_info ", 0), 0u);
    EXPECT_TRUE(Has(text, "tovdird_build_info{version=\"" TOV_VERSION "\"} 1"));
    EXPECT_TRUE(Has(text, "# HELP tovdird_connections Client connections open now."));
    EXPECT_TRUE(Has(text, "# TYPE tovdird_connections gauge"));
    EXPECT_TRUE(Has(text, "tovdird_connections 1"));
    EXPECT_TRUE(Has(text, "tovdird_connections_total 2"));
    EXPECT_TRUE(Has(text, "tovdird_connections_refused_total 1"));
    EXPECT_TRUE(Has(text, "tovdird_logins_total{result=\"ok\"} 1"));
    EXPECT_TRUE(Has(text, "tovdird_logins_total{result=\"refused\"} 2"));
    EXPECT_TRUE(Has(text, "tovdird_logins_total{result=\"throttled\"} 1"));
    EXPECT_TRUE(Has(text, "tovdird_exchanges_total{kind=\"primary\",outcome=\"ok\"} 2"));
    // A pair of labels that never occurred is still rendered, with 0.
    EXPECT_TRUE(Has(text, "tovdird_exchanges_total{kind=\"primary\",outcome=\"aborted\"} 0"));
    EXPECT_TRUE(Has(text, "tovdird_exchanges_total{kind=\"secondary\",outcome=\"ok\"} 1"));
    EXPECT_TRUE(Has(text, "tovdird_exchanges_total{kind=\"secondary\",outcome=\"aborted\"} 1"));
    EXPECT_TRUE(Has(text, "tovdird_records_served_total 7"));
    // Buckets count cumulatively; the slowest falls in +Inf only.
    EXPECT_TRUE(Has(text, "tovdird_request_duration_seconds_bucket{le=\"5e-05\"} 1"));
    // 300 us is above 0.00025 and below 0.0005, so the count goes from 1 to 2 between these two
    // bounds.
    EXPECT_TRUE(Has(text, "tovdird_request_duration_seconds_bucket{le=\"0.00025\"} 1"));
    EXPECT_TRUE(Has(text, "tovdird_request_duration_seconds_bucket{le=\"0.0005\"} 2"));
    EXPECT_TRUE(Has(text, "tovdird_request_duration_seconds_bucket{le=\"0.0025\"} 2"));
    EXPECT_TRUE(Has(text, "tovdird_request_duration_seconds_bucket{le=\"0.005\"} 3"));
    EXPECT_TRUE(Has(text, "tovdird_request_duration_seconds_bucket{le=\"5\"} 3"));
    EXPECT_TRUE(Has(text, "tovdird_request_duration_seconds_bucket{le=\"10\"} 4"));
    EXPECT_TRUE(Has(text, "tovdird_request_duration_seconds_bucket{le=\"+Inf\"} 4"));
    // 0.000030 + 0.000300 + 0.003 + 9 seconds, written with nine decimals.
    EXPECT_TRUE(Has(text, "tovdird_request_duration_seconds_sum 9.003330000"));
    EXPECT_TRUE(Has(text, "tovdird_request_duration_seconds_count 4"));
    // The process series of every exporter.
    for (const char* family : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                               "process_resident_memory_bytes", "process_virtual_memory_bytes",
                               "process_start_time_seconds"}) {
        // The name decides the type expected: counter for a family with _total in it, gauge for
        // the others. Only the TYPE line is checked, as the values depend on the running process.
        EXPECT_TRUE(Has(
            text,
            std::string("# TYPE ") + family + " " +
                (std::string(family).find("_total") != std::string::npos ? "counter" : "gauge")))
            << family;
    }
    EXPECT_EQ(text.back(), '\n');
}

// The gauges come from the server at each scrape; before it gives them,
// the directory counts as up and no record count is shown.
TEST(ServerMetrics, RendersTheGaugesTheServerGives) {
    ServerMetrics metrics(ExchangeLabels{{"k"}, {"o"}});
    std::string text = metrics.Render();
    EXPECT_TRUE(Has(text, "tovdird_directory_up 1"));
    EXPECT_EQ(text.find("tovdird_records{"), std::string::npos);
    EXPECT_TRUE(Has(text, "tovdird_throttled_addresses 0"));
    // Set after the first Render, so the same object shows its defaults before and the given
    // values after. A kind with 0 records still gets its line.
    metrics.SetGaugeSource([] {
        ServerGauges gauges;
        gauges.directoryUp = false;
        gauges.records = {{"primary", 7}, {"secondary", 0}};
        gauges.throttledAddresses = 3;
        return gauges;
    });
    text = metrics.Render();
    EXPECT_TRUE(Has(text, "tovdird_directory_up 0"));
    EXPECT_TRUE(Has(text, "tovdird_records{kind=\"primary\"} 7"));
    EXPECT_TRUE(Has(text, "tovdird_records{kind=\"secondary\"} 0"));
    EXPECT_TRUE(Has(text, "tovdird_throttled_addresses 3"));
}

TEST(ServerMetrics, CountsTlsHandshakesByConnectionAndOutcome) {
    using M = ServerMetrics;
    ServerMetrics metrics(ExchangeLabels{{"k"}, {"o"}});
    metrics.TlsHandshake(M::TlsChannel::Control, M::TlsOutcome::Ok);
    metrics.TlsHandshake(M::TlsChannel::Control, M::TlsOutcome::Failed);
    metrics.TlsHandshake(M::TlsChannel::Data, M::TlsOutcome::NotResumed);
    metrics.TlsEstablished(M::TlsVersion::Tls13);
    metrics.PlainLoginRefused();
    const std::string text = metrics.Render();
    EXPECT_TRUE(Has(text, "tovdird_tls_handshakes_total{connection=\"control\",outcome=\"ok\"} 1"));
    EXPECT_TRUE(
        Has(text, "tovdird_tls_handshakes_total{connection=\"control\",outcome=\"failed\"} 1"));
    // A handshake that was not resumed counts under its own outcome and not as ok as well, so this
    // one stays at 0.
    EXPECT_TRUE(Has(text, "tovdird_tls_handshakes_total{connection=\"data\",outcome=\"ok\"} 0"));
    EXPECT_TRUE(
        Has(text, "tovdird_tls_handshakes_total{connection=\"data\",outcome=\"not_resumed\"} 1"));
    EXPECT_TRUE(Has(text, "tovdird_tls_sessions_total{version=\"TLSv1.3\"} 1"));
    EXPECT_TRUE(Has(text, "tovdird_tls_sessions_total{version=\"TLSv1.2\"} 0"));
    EXPECT_TRUE(Has(text, "tovdird_tls_plain_logins_refused_total 1"));
}

TEST(ServerMetrics, NeverShowsANegativeGauge) {
    ServerMetrics metrics(ExchangeLabels{{"k"}, {"o"}});
    // A close without an open would bring the number of open connections to -1; the rendered gauge
    // stops at 0.
    metrics.ConnectionClosed();
    EXPECT_TRUE(Has(metrics.Render(), "tovdird_connections 0"));
}

}  // namespace
}  // namespace tov::server
