/*
 * A base class runs one thread that calls the derived class's Once at a fixed period, recording
 * its duration and outcome; one probe keeps an FTP session busy, the other fetches the metrics.
 * Text and latencies are under the mutex, the counts are atomics.
 */
#include "tests/soak/probes.h"

#include <chrono>

#include "tests/server/support/http_exchange.h"

namespace tov::soak {

using Clock = std::chrono::steady_clock;

Probe::~Probe() { Stop(); }

void Probe::Begin(int periodMs) {
    m_thread = std::thread([this, periodMs] { Run(periodMs); });
}

void Probe::Stop() {
    m_stop = true;
    // The joinable test lets Stop run again, or run when Begin was never called, as after a failed
    // login.
    if (m_thread.joinable()) m_thread.join();
}

std::string Probe::FirstFailure() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firstFailure;
}

std::vector<double> Probe::Latencies() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_latencies;
}

void Probe::Run(int periodMs) {
    while (!m_stop) {
        const Clock::time_point began = Clock::now();
        const std::string failure = Once();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_latencies.push_back(ms);
            if (!failure.empty() && m_firstFailure.empty()) m_firstFailure = failure;
        }
        ++(failure.empty() ? m_answered : m_failed);
        // Counted from the start of the probe, so its duration doesn't stretch the period; after
        // one that overran, the next starts at once.
        std::this_thread::sleep_until(began + std::chrono::milliseconds(periodMs));
    }
}

NoopProbe::NoopProbe(const std::string& server, uint16_t port, const std::string& from) {
    m_loggedIn = m_session.LogIn(server, port, from) == "230 Logged in";
    if (m_loggedIn) Begin(100);
}

// ~Probe would stop the thread too late: by then m_session and this class's Once are gone.
NoopProbe::~NoopProbe() { Stop(); }

void NoopProbe::Leave() {
    // The thread must have ended first, or its NOOP and this QUIT would mix on one session.
    Stop();
    (void)m_session.Command("QUIT");
    m_session.Close();
}

std::string NoopProbe::Once() {
    // The session's reads wait at most 5 s: a server that takes longer to
    // answer a NOOP has stalled.
    const std::string reply = m_session.Command("NOOP");
    return reply == "200 OK" ? "" : "NOOP answered \"" + reply + "\"";
}

ScrapeProbe::ScrapeProbe(std::string server, uint16_t port)
    : m_server(std::move(server)), m_port(port) {
    Begin(500);
}

ScrapeProbe::~ScrapeProbe() { Stop(); }

std::string ScrapeProbe::Once() {
    const std::string body = test::HttpGet(m_server, m_port, "/metrics");
    return body.find("tovdird_") != std::string::npos ? "" : "a scrape got no metrics";
}

}  // namespace tov::soak
