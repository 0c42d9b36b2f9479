#include "server/service/server_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tov::server {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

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
    metrics.Exchange(0, 0, 5, microseconds(300));        // first bucket
    metrics.Exchange(1, 1, 0, milliseconds(3));          // the 0.005 bucket
    metrics.Exchange(1, 0, 2, std::chrono::seconds(9));  // past every bound

    const std::string text = metrics.Render();
    EXPECT_EQ(text.rfind("# HELP tovdird_connections Client connections open now.\n", 0), 0u);
    EXPECT_TRUE(Has(text, "# TYPE tovdird_connections gauge"));
    EXPECT_TRUE(Has(text, "tovdird_connections 1"));
    EXPECT_TRUE(Has(text, "tovdird_connections_total 2"));
    EXPECT_TRUE(Has(text, "tovdird_connections_refused_total 1"));
    EXPECT_TRUE(Has(text, "tovdird_sessions_total 1"));
    EXPECT_TRUE(Has(text, "tovdird_failed_logins_total 2"));
    EXPECT_TRUE(Has(text, "tovdird_exchanges_total{kind=\"primary\",outcome=\"ok\"} 1"));
    EXPECT_TRUE(Has(text, "tovdird_exchanges_total{kind=\"primary\",outcome=\"aborted\"} 0"));
    EXPECT_TRUE(Has(text, "tovdird_exchanges_total{kind=\"secondary\",outcome=\"ok\"} 1"));
    EXPECT_TRUE(Has(text, "tovdird_exchanges_total{kind=\"secondary\",outcome=\"aborted\"} 1"));
    EXPECT_TRUE(Has(text, "tovdird_records_served_total 7"));
    // Buckets count cumulatively; the slowest falls in +Inf only.
    EXPECT_TRUE(Has(text, "tovdird_request_duration_seconds_bucket{le=\"0.0005\"} 1"));
    EXPECT_TRUE(Has(text, "tovdird_request_duration_seconds_bucket{le=\"0.0025\"} 1"));
    EXPECT_TRUE(Has(text, "tovdird_request_duration_seconds_bucket{le=\"0.005\"} 2"));
    EXPECT_TRUE(Has(text, "tovdird_request_duration_seconds_bucket{le=\"2.5\"} 2"));
    EXPECT_TRUE(Has(text, "tovdird_request_duration_seconds_bucket{le=\"+Inf\"} 3"));
    EXPECT_TRUE(Has(text, "tovdird_request_duration_seconds_sum 9.003300000"));
    EXPECT_TRUE(Has(text, "tovdird_request_duration_seconds_count 3"));
    EXPECT_EQ(text.back(), '\n');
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
    EXPECT_TRUE(Has(text, "tovdird_tls_handshakes_total{connection=\"data\",outcome=\"ok\"} 0"));
    EXPECT_TRUE(
        Has(text, "tovdird_tls_handshakes_total{connection=\"data\",outcome=\"not_resumed\"} 1"));
    EXPECT_TRUE(Has(text, "tovdird_tls_sessions_total{version=\"TLSv1.3\"} 1"));
    EXPECT_TRUE(Has(text, "tovdird_tls_sessions_total{version=\"TLSv1.2\"} 0"));
    EXPECT_TRUE(Has(text, "tovdird_tls_plain_logins_refused_total 1"));
}

TEST(ServerMetrics, NeverShowsANegativeGauge) {
    ServerMetrics metrics(ExchangeLabels{{"k"}, {"o"}});
    metrics.ConnectionClosed();
    EXPECT_TRUE(Has(metrics.Render(), "tovdird_connections 0"));
}

}  // namespace
}  // namespace tov::server
