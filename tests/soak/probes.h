// Two more legitimate users beside the library's clients: a logged-in
// session that sends NOOP every tenth of a second (a session left idle
// between lookups), and a scraper that reads the metrics twice a second.
// Each keeps its figures and its failures until the object goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_ftp_client.h"

namespace tov::soak {

class Probe {
public:
    virtual ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Stops probing; safe to call more than once.
    void Stop();
    int64_t Answered() const { return m_answered; }
    int64_t Failed() const { return m_failed; }
    std::string FirstFailure() const;
    std::vector<double> Latencies() const;

protected:
    Probe() = default;
    // Starts the thread that calls Once every `periodMs` until stopped;
    // the last thing a derived constructor does (and Stop the first thing
    // a derived destructor does).
    void Begin(int periodMs);
    // One probe: empty when it was answered right, else what went wrong.
    virtual std::string Once() = 0;

private:
    void Run(int periodMs);

    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_answered{0};
    std::atomic<int64_t> m_failed{0};
    mutable std::mutex m_mutex;
    std::string m_firstFailure;
    std::vector<double> m_latencies;
    std::thread m_thread;
};

// NOOP on a session logged in from `from` before the attacks begin.
class NoopProbe final : public Probe {
public:
    NoopProbe(const std::string& server, uint16_t port, const std::string& from);
    ~NoopProbe() override;
    bool LoggedIn() const { return m_loggedIn; }
    // Stops probing and ends the session.
    void Leave();

private:
    std::string Once() override;

    test::RawFtpClient m_session;
    bool m_loggedIn = false;
};

// GET /metrics, each on a connection of its own.
class ScrapeProbe final : public Probe {
public:
    ScrapeProbe(std::string server, uint16_t port);
    ~ScrapeProbe() override;

private:
    std::string Once() override;

    const std::string m_server;
    const uint16_t m_port;
};

}  // namespace tov::soak
