// Host applications that use the directory through the built shared
// library, as they would in production: `clients` threads, each calling
// TOVGetAddress and TOVGetGroupList in turn over the sample directory and
// checking every answer, until the time given has passed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DllTovFtpCtrl.h"

namespace tov::soak {

using Clock = std::chrono::steady_clock;

// The exports, loaded with dlopen from the library file.
struct LibraryCalls {
    int (*getAddress)(const char*, const char*, const char*, char*) = nullptr;
    int (*getGroupList)(const char*, const char*, int*, GroupEntry*) = nullptr;
    int (*getLastFailure)(char*, int) = nullptr;
};

// Loads the library (kept loaded until the program ends); false with a message.
bool LoadLibrary(const std::string& path, LibraryCalls& calls, std::string& error);

// A time span during which the directory may be unavailable: calls that
// overlap it may end with "451 Directory unavailable" instead of an answer,
// and TOVGetAddress, which asks the secondary kind whatever made the
// primary exchange fail, may give the secondary kind's address of an id
// and key held under both.
struct Outage {
    Clock::time_point begin = Clock::time_point::max();
    Clock::time_point end = Clock::time_point::max();
};

class LegitimateClients {
public:
    LegitimateClients(const LibraryCalls& calls, std::string server, int clients);
    ~LegitimateClients();
    LegitimateClients(const LegitimateClients&) = delete;
    LegitimateClients& operator=(const LegitimateClients&) = delete;

    // Runs the clients until `end`, or with `rounds` until each has asked
    // every question that many times; returns when the last call has ended.
    void RunUntil(Clock::time_point end, int rounds = 0);
    // Marks when the directory was made unavailable, and when it came back
    // (plus the time the server may take to notice).
    void SetOutage(Outage outage);

    int64_t Calls() const { return m_calls; }
    int64_t Unavailable() const { return m_unavailable; }
    int64_t FellBack() const { return m_fellBack; }
    // Failed calls and wrong answers: the first few, and how many.
    int64_t Failures() const;
    std::vector<std::string> FirstFailures() const;
    // Every call's duration in milliseconds.
    std::vector<double> Latencies() const;

private:
    void Client(int index, Clock::time_point end, int rounds);
    // Empty when the answer of case `n` is right; else what was wrong.
    // What an outage excuses of a call.
    enum class Excuse { None, Unavailable, FellBack };
    std::string CallCase(size_t n, Excuse& excuse);
    void Fail(const std::string& what);

    const LibraryCalls m_library;
    const std::string m_server;
    const int m_clients;
    std::atomic<int64_t> m_calls{0};
    std::atomic<int64_t> m_unavailable{0};
    std::atomic<int64_t> m_fellBack{0};
    mutable std::mutex m_mutex;
    Outage m_outage;
    int64_t m_failures = 0;
    std::vector<std::string> m_firstFailures;
    std::vector<double> m_latencies;
};

}  // namespace tov::soak
