// The attacks on tovdird all at once, beside legitimate users: password
// guessing from thousands of rotating addresses, connections held without
// a login from 4 and then 16 addresses, a flood of header fields and a
// crowd of idle connections on the metrics port, and (given the commands)
// a database hung with SIGSTOP for a while. Meanwhile 16 host threads call
// TOVGetAddress and TOVGetGroupList through the built shared library, a
// logged-in session sends NOOP and a scraper reads the metrics: none of
// them may see a failure or a wrong answer (only lookups that overlap the
// hang may end with 451, or fall back to the secondary kind). Prints what the legitimate users got,
// their latencies and the attackers' rates; exits 1 when anything failed.
//
// Run it in a network namespace of its own (scripts/test-stages/35-soak.sh
// does): it binds port 21 and opens thousands of connections on loopback.
//   tovdird_soak --tovdird PATH --library PATH --work DIR [--seconds N]
//                [--db URI --pause COMMAND --resume COMMAND]
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/soak/header_flood.h"
#include "tests/soak/latency_figures.h"
#include "tests/soak/legitimate_clients.h"
#include "tests/soak/password_guessers.h"
#include "tests/soak/probes.h"
#include "tests/support/child_process.h"
#include "tests/support/process_figures.h"
#include "tests/support/process_runner.h"
#include "tests/support/squatters.h"

namespace tov::soak {
namespace {

constexpr const char* kServer = "127.0.60.1";
constexpr uint16_t kPort = 21;  // where the library looks
constexpr uint16_t kMetricsPort = 9100;
constexpr int kLegitimateClients = 16;
constexpr int kGuessingConnections = 32;
constexpr int kGuessingAddresses = 12'000;
constexpr int kFloodConnections = 2;
// Idle connections kept open on the metrics port, from a few addresses.
constexpr int kIdleAddresses = 4;
constexpr int kIdlePerAddress = 75;
// How long the query deadline is when the database is hung.
constexpr int kQueryTimeoutMs = 1000;
// Looks at the server's descriptors every quarter second after the attacks,
// for longer than the login throttle's longest delay (8 s).
constexpr int kSettleChecks = 40;
// Beyond the soak's own time, when everything should long have ended.
constexpr int kOverrunSeconds = 120;

struct Options {
    std::string tovdird;
    std::string library;
    std::string work;
    std::string database;
    std::string pause;
    std::string resume;
    int seconds = 20;
};

bool ReadOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--tovdird") {
            options.tovdird = value;
        } else if (name == "--library") {
            options.library = value;
        } else if (name == "--work") {
            options.work = value;
        } else if (name == "--db") {
            options.database = value;
        } else if (name == "--pause") {
            options.pause = value;
        } else if (name == "--resume") {
            options.resume = value;
        } else if (name == "--seconds") {
            options.seconds = std::atoi(value.c_str());
        } else {
            return false;
        }
    }
    if (options.database.empty()) options.database = options.work + "/soak.sqlite";
    return argc % 2 == 1 && !options.tovdird.empty() && !options.library.empty() &&
           !options.work.empty() && options.seconds > 0 &&
           options.pause.empty() == options.resume.empty();
}

double Since(Clock::time_point began) {
    return std::chrono::duration<double>(Clock::now() - began).count();
}

std::string ReadFile(const std::string& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            text.append(buffer, n);
        (void)std::fclose(file);
    }
    return text;
}

// The server process with the soak's options; true once it serves.
bool StartServer(const Options& options, test::ChildProcess& server, std::string& error) {
    const std::string log = options.work + "/tovdird.log";
    std::vector<std::string> args = {options.tovdird,
                                     "--listen",
                                     std::string(kServer) + ":" + std::to_string(kPort),
                                     "--db",
                                     options.database,
                                     "--demo",
                                     "--metrics-listen",
                                     std::string(kServer) + ":" + std::to_string(kMetricsPort),
                                     "--log-file",
                                     log};
    if (!options.pause.empty()) {
        args.insert(args.end(), {"--query-timeout", std::to_string(kQueryTimeoutMs)});
    }
    const int err = open((options.work + "/tovdird.err").c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool started =
        server.Start(args, -1, err, static_cast<unsigned>(options.seconds + 2 * kOverrunSeconds));
    if (err >= 0) close(err);
    for (int i = 0; started && i < 200 && server.Running(); ++i) {
        if (ReadFile(log).find(" serving ") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = "tovdird did not start: " + ReadFile(options.work + "/tovdird.err") + ReadFile(log);
    return false;
}

bool RunCommand(const std::string& command) {
    return test::RunProcess({"/bin/sh", "-c", command}, 60).status == 0;
}

struct ServerFigures {
    long rssBefore = 0;
    long rssPeak = 0;
    long rssAfter = 0;
    int descriptorsBefore = 0;
    int descriptorsAfter = 0;
    double settleSeconds = 0;
    double cpuSeconds = 0;
    size_t logBytes = 0;
};

struct AttackFigures {
    double seconds = 0;
    double guessesPerSecond = 0;
    double guessConnectionsPerSecond = 0;
    double strangers4PerSecond = 0;
    double strangers16PerSecond = 0;
    double floodMibPerSecond = 0;
    double floodConnectionsPerSecond = 0;
    double floodMostKib = 0;
    double idleOpenedPerSecond = 0;
    double pauseSeconds = 0;
};

void Report(const Options& options, const LegitimateClients& clients, const Probe& noop,
            const Probe& scrape, const AttackFigures& attack, const ServerFigures& server) {
    const bool hung = !options.pause.empty();
    std::printf("soak: %.1f s on %s%s\n", attack.seconds,
                options.database.rfind("postgresql:", 0) == 0 ? "PostgreSQL" : "SQLite",
                hung ? ", the database hung for a while" : "");
    std::printf("legitimate calls through the library: %lld by %d clients (%.1f/s), %lld failed",
                static_cast<long long>(clients.Calls()), kLegitimateClients,
                static_cast<double>(clients.Calls()) / attack.seconds,
                static_cast<long long>(clients.Failures()));
    if (hung) {
        std::printf(
            ", %lld answered 451 during the %.1f s hang (%lld more gave the secondary kind's "
            "address: their primary exchange got 451)",
            static_cast<long long>(clients.Unavailable()), attack.pauseSeconds,
            static_cast<long long>(clients.FellBack()));
    }
    std::printf("\n  latency %s\n", LatencyFigures(clients.Latencies()).c_str());
    std::printf("NOOP every 0.1 s: %lld answered, %lld failed; latency %s\n",
                static_cast<long long>(noop.Answered()), static_cast<long long>(noop.Failed()),
                LatencyFigures(noop.Latencies()).c_str());
    std::printf("metrics scrapes: %lld answered, %lld failed; latency %s\n",
                static_cast<long long>(scrape.Answered()), static_cast<long long>(scrape.Failed()),
                LatencyFigures(scrape.Latencies()).c_str());
    std::printf(
        "attackers: %.1f wrong passwords judged/s (%.1f connections/s, %d connections, %d "
        "rotating addresses); connections without a login %.1f/s from 4 addresses, %.1f/s from "
        "16; header flood %.2f MiB/s offered in %.1f connections/s (at most %.0f KiB sent on one, "
        "socket buffers included); %d "
        "idle metrics connections held, %.1f/s reopened\n",
        attack.guessesPerSecond, attack.guessConnectionsPerSecond, kGuessingConnections,
        kGuessingAddresses, attack.strangers4PerSecond, attack.strangers16PerSecond,
        attack.floodMibPerSecond, attack.floodConnectionsPerSecond, attack.floodMostKib,
        kIdleAddresses * kIdlePerAddress, attack.idleOpenedPerSecond);
    std::printf(
        "server: resident %ld KiB before, %ld at the peak, %ld after; descriptors %d before, %d "
        "%.1f s after; %.1f s of processor time; %zu bytes of log\n",
        server.rssBefore, server.rssPeak, server.rssAfter, server.descriptorsBefore,
        server.descriptorsAfter, server.settleSeconds, server.cpuSeconds, server.logBytes);
}

int Soak(const Options& options) {
    // The library's settings for every call: the sample's login, room for
    // the largest group, and a bound on every call.
    (void)setenv("TOV_LOGIN_USER", "aa", 1);
    (void)setenv("TOV_LOGIN_PASSWORD", "zq", 1);
    (void)setenv("TOV_MAX_GROUP_ENTRIES", "64", 1);
    (void)setenv("TOV_CALL_TIMEOUT", "30", 1);
    (void)signal(SIGPIPE, SIG_IGN);
    LibraryCalls calls;
    std::string error;
    if (!LoadLibrary(options.library, calls, error)) {
        std::printf("SOAK FAILED: cannot load the library: %s\n", error.c_str());
        return 1;
    }
    test::ChildProcess server;
    if (!StartServer(options, server, error)) {
        std::printf("SOAK FAILED: %s\n", error.c_str());
        return 1;
    }
    const pid_t pid = server.Pid();
    ServerFigures figures;
    // Every question once before the attacks: the server serves, and the
    // clients' network is one that logs in, as a host in use would be.
    LegitimateClients before(calls, kServer, kLegitimateClients);
    before.RunUntil(Clock::now(), 1);
    if (before.Failures() > 0) {
        std::printf("SOAK FAILED before the attacks: %s\n", before.FirstFailures()[0].c_str());
        return 1;
    }
    LegitimateClients clients(calls, kServer, kLegitimateClients);
    figures.rssBefore = figures.rssPeak = test::ResidentKib(pid);
    figures.descriptorsBefore = test::OpenDescriptors(pid);
    const double cpuBefore = test::ProcessorSeconds(pid);

    NoopProbe noop(kServer, kPort, "127.0.1.2");
    if (!noop.LoggedIn()) {
        std::printf("SOAK FAILED: the NOOP session could not log in\n");
        return 1;
    }
    ScrapeProbe scrape(kServer, kMetricsPort);
    const Clock::time_point began = Clock::now();
    const Clock::time_point end = began + std::chrono::seconds(options.seconds);
    AttackFigures attack;
    bool serverLived = true;
    {
        PasswordGuessers guessers(kServer, kPort, kGuessingConnections, kGuessingAddresses);
        HeaderFlood flood(kServer, kMetricsPort, kFloodConnections);
        std::vector<std::string> idleFrom;
        for (int i = 1; i <= kIdleAddresses; ++i)
            idleFrom.push_back("127.0.63." + std::to_string(i));
        test::Squatters idle(idleFrom, kIdlePerAddress, kServer, kMetricsPort);
        const auto strangers = [](int addresses) {
            std::vector<std::string> from;
            for (int a = 0; a < addresses; ++a)
                from.push_back("127.26." + std::to_string(a) + ".1");
            return std::make_unique<test::Squatters>(from, 16, kServer, kPort);
        };
        auto squatters = strangers(4);
        std::thread legitimate([&] { clients.RunUntil(end); });

        const Clock::time_point half = began + (end - began) / 2;
        const Clock::time_point pauseAt = began + (end - began) * 3 / 10;
        const Clock::time_point resumeAt = began + (end - began) * 11 / 20;
        bool swapped = false;
        bool paused = false;
        bool resumed = options.pause.empty();
        Clock::time_point pausedAt;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            figures.rssPeak = std::max(figures.rssPeak, test::ResidentKib(pid));
            serverLived = serverLived && server.Running();
            if (!swapped && Clock::now() >= half) {
                attack.strangers4PerSecond = squatters->Reopened() / Since(began);
                squatters = strangers(16);
                swapped = true;
            }
            if (!paused && !resumed && Clock::now() >= pauseAt) {
                clients.SetOutage({Clock::now(), Clock::time_point::max()});
                pausedAt = Clock::now();
                paused = RunCommand(options.pause);
                if (!paused) std::printf("the pause command failed: %s\n", options.pause.c_str());
                resumed = !paused;
            }
            if (paused && !resumed && Clock::now() >= resumeAt) {
                resumed = RunCommand(options.resume);
                attack.pauseSeconds = Since(pausedAt);
                // The server may take a query deadline to notice.
                clients.SetOutage(
                    {pausedAt, Clock::now() + std::chrono::milliseconds(2 * kQueryTimeoutMs)});
            }
        }
        if (!resumed) (void)RunCommand(options.resume);
        legitimate.join();
        attack.seconds = Since(began);
        attack.strangers16PerSecond = squatters->Reopened() / Since(half);
        attack.guessesPerSecond = static_cast<double>(guessers.Judged()) / attack.seconds;
        attack.guessConnectionsPerSecond =
            static_cast<double>(guessers.Connections()) / attack.seconds;
        attack.floodMibPerSecond =
            static_cast<double>(flood.BytesSent()) / attack.seconds / (1 << 20);
        attack.floodConnectionsPerSecond =
            static_cast<double>(flood.Connections()) / attack.seconds;
        attack.floodMostKib = static_cast<double>(flood.MostInOne()) / 1024;
        attack.idleOpenedPerSecond = idle.Reopened() / attack.seconds;
    }
    noop.Leave();
    scrape.Stop();
    // The attackers are gone: the server settles (a guess it is slowing
    // keeps its connection until answered), then is asked once more.
    const Clock::time_point gone = Clock::now();
    for (int i = 0; i < kSettleChecks; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        figures.descriptorsAfter = test::OpenDescriptors(pid);
        if (figures.descriptorsAfter <= figures.descriptorsBefore) break;
    }
    figures.settleSeconds = Since(gone);
    figures.rssAfter = test::ResidentKib(pid);
    figures.cpuSeconds = test::ProcessorSeconds(pid) - cpuBefore;
    LegitimateClients after(calls, kServer, 1);
    after.RunUntil(Clock::now(), 1);
    serverLived = serverLived && server.Running();
    const int status = server.Stop(std::chrono::seconds(10));
    figures.logBytes = ReadFile(options.work + "/tovdird.log").size();

    Report(options, clients, noop, scrape, attack, figures);
    std::vector<std::string> failures;
    for (const std::string& failure : clients.FirstFailures()) failures.push_back(failure);
    if (clients.Failures() > 0) {
        failures.push_back(std::to_string(clients.Failures()) + " legitimate calls failed");
    }
    if (noop.Failed() > 0) failures.push_back("NOOP session: " + noop.FirstFailure());
    if (scrape.Failed() > 0) failures.push_back("scraper: " + scrape.FirstFailure());
    if (!serverLived) failures.push_back("tovdird ended during the soak");
    if (after.Failures() > 0) failures.push_back("after the attacks: " + after.FirstFailures()[0]);
    if (status != 0) failures.push_back("tovdird exited with " + std::to_string(status));
    for (const std::string& failure : failures) std::printf("SOAK FAILED: %s\n", failure.c_str());
    return failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace tov::soak

int main(int argc, char** argv) {
    tov::soak::Options options;
    if (!tov::soak::ReadOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: tovdird_soak --tovdird PATH --library PATH --work DIR [--seconds N] "
                     "[--db URI] [--pause COMMAND --resume COMMAND]\n");
        return 2;
    }
    // A soak that has not ended long after its time ends itself.
    std::thread([seconds = options.seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds + tov::soak::kOverrunSeconds));
        std::printf("SOAK FAILED: still running %d s after its end\n", tov::soak::kOverrunSeconds);
        std::fflush(stdout);
        std::_Exit(1);
    }).detach();
    const int result = tov::soak::Soak(options);
    std::fflush(stdout);
    return result;
}
