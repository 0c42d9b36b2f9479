// tov_load_bench: tovdird under sustained load and under many clients, each
// part in a network namespace of its own (so run it as root).
//
//   tov_load_bench --tovdird PATH [--tovdird-arg ARG]... [--only soak|idle|clients] [--out DIR]
//                  [--soak-seconds S] [--window-seconds S] [--idle-connections N]
//                  [--clients-seconds S]
//
//   soak     16 threads calling TOVGetAddress through the shared library for S
//            seconds, against tovdird --demo and then against the benchmark
//            server: lookups per window, failures, server CPU per lookup (from
//            /proc/<pid>/stat), TIME_WAIT sockets and server memory at the end.
//   idle     N connections that log in and then stay silent: the server's
//            threads and memory with all of them open.
//   clients  64 clients opening sessions one after another against
//            --max-clients 64: how many were refused with 421.
//
// Prints a report and writes DIR/load-results.md. Every loop is bounded in
// count and in time, every server started stops with this process, and
// only loopback addresses are used.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DllTovFtpCtrl.h"
#include "bench/clients/clients.h"
#include "bench/clients/minimal_client.h"
#include "bench/load/control_connection.h"
#include "bench/support/monotonic_clock.h"
#include "bench/support/network_namespace.h"
#include "bench/support/process_probe.h"
#include "bench/support/report_text.h"
#include "bench/support/server_process.h"

namespace tov::bench {
namespace {

// Where the server listens inside each part's namespace; the library always
// connects to port 21.
constexpr const char* kServerHost = "127.0.9.1";
// Also passed to the benchmark server as its --workers, so it has as many workers as there are
// client threads.
constexpr int kSoakClients = 16;
// Serves both as the number of client threads and as tovdird's --max-clients, which puts the
// clients part exactly at the limit.
constexpr int kLimitClients = 64;
// Applies to each step by itself: connecting, the greeting and the replies to USER and PASS may
// each take this long, so one login can last about 12 s.
constexpr int kStepTimeoutMs = 3000;
// The highest --max-clients tovdird takes.
constexpr int kMostClients = 10000;
// The demo directory's first primary address, and its login.
constexpr const char* kDemoId = "gw-01";
constexpr const char* kDemoKey = "alpha";
constexpr const char* kUser = "aa";
constexpr const char* kPassword = "zq";

// The result is in network byte order, as the socket calls and CountTimeWait's caller use it.
// Meant for the literal addresses above, since the result of inet_pton is not looked at.
in_addr Address(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

std::string Mark(bool met) { return met ? "met" : "**missed**"; }

// The defaults hold for options not given. main lowers windowSeconds to soakSeconds before Run
// sees the settings, and the parts only read them.
struct Settings {
    std::string only;  // empty: every part
    std::string outDir = ".";
    std::string tovdird;
    // Added to every tovdird command line.
    std::vector<std::string> tovdirdArgs;
    double soakSeconds = 60;
    double windowSeconds = 10;
    int idleConnections = 10000;
    double clientsSeconds = 10;
};

// tovdird --demo on the part's address with `own` options and the user's.
std::vector<std::string> TovdirdArgs(const Settings& settings, std::vector<std::string> own) {
    std::vector<std::string> args = {"--demo", "--listen", std::string(kServerHost) + ":21"};
    // A soak logs two lines per lookup: millions, which go nowhere unless
    // the user names a log file.
    const auto& user = settings.tovdirdArgs;
    // Compares whole elements, so the option and its file name have to come as two --tovdird-arg
    // entries for the user's log file to replace /dev/null.
    if (std::find(user.begin(), user.end(), "--log-file") == user.end()) {
        args.insert(args.end(), {"--log-file", "/dev/null"});
    }
    // The part's own options come before the user's, which end the command line.
    args.insert(args.end(), own.begin(), own.end());
    args.insert(args.end(), settings.tovdirdArgs.begin(), settings.tovdirdArgs.end());
    return args;
}

// ---- soak ------------------------------------------------------------------

struct Soak {
    std::string server;
    bool started = false;
    double seconds = 0;
    // The three window vectors run in parallel, one element per window. They stay empty when the
    // server did not start, and SoakReport relies on their sizes to see that.
    std::vector<long> windowLookups;
    std::vector<long> windowFailures;
    std::vector<double> windowSeconds;
    long lookups = 0;
    long failures = 0;
    long serverCpuUs = 0;
    TimeWaitCount timeWait;
    ProcessUsage end;

    // Divides by successful lookups alone, so CPU time spent on failed ones is charged to those
    // that succeeded: 1,600,000 µs over 20,000 successes gives 80. The -1 stands for "no value",
    // as there is nothing to divide by.
    double CpuPerLookup() const {
        return lookups > 0 ? static_cast<double>(serverCpuUs) / static_cast<double>(lookups) : -1;
    }
    double Rate(size_t window) const {
        return windowSeconds[window] > 0
                   ? static_cast<double>(windowLookups[window]) / windowSeconds[window]
                   : 0;
    }
    // The last window that ran its whole length (a short tail is left out).
    size_t LastFullWindow(double length) const {
        // A 25 s soak in 10 s windows has lengths 10, 10 and 5; the last one reaching 9.9 s is
        // index 1. The result is also 0 when no window qualifies, so a caller must check that
        // there are windows at all.
        size_t last = 0;
        for (size_t i = 0; i < windowSeconds.size(); ++i) {
            if (windowSeconds[i] >= 0.99 * length) last = i;
        }
        return last;
    }
};

Soak RunSoak(const std::string& label, const std::string& program,
             const std::vector<std::string>& args, bool printsReady, const char* id,
             const char* key, const Settings& settings) {
    // Starts one server, lets the client threads loop until a common deadline, and takes the
    // server's figures before stopping it. A server that cannot start leaves `started` false and
    // the counts at zero, which the report shows as a row of its own.
    Soak soak;
    soak.server = label;
    ServerProcess server;
    soak.started = printsReady ? server.Start(program, args)
                               : server.StartAndConnect(program, args, kServerHost, 21);
    if (!soak.started) {
        (void)std::fprintf(stderr, "cannot start %s\n", program.c_str());
        return soak;
    }
    // Rounds up so that a shorter tail gets a window: 25 s at 10 s each makes 3. The small
    // subtraction keeps a quotient that lands a hair above a whole number from adding an empty
    // window.
    const size_t windows =
        static_cast<size_t>(std::ceil(settings.soakSeconds / settings.windowSeconds - 1e-9));
    std::vector<std::atomic<long>> lookups(windows);
    std::vector<std::atomic<long>> failures(windows);
    ProcessUsage before;
    // Taken after start-up and before the first lookup, so the CPU time the server needed to start
    // is subtracted below.
    ReadProcessUsage(server.Pid(), &before);
    const double start = NowSeconds();
    const double deadline = start + settings.soakSeconds;
    std::vector<std::thread> threads;
    threads.reserve(kSoakClients);
    for (int i = 0; i < kSoakClients; ++i) {
        threads.emplace_back([&] {
            char address[32];
            // Bounded by time and by count.
            for (long n = 0; n < 100'000'000; ++n) {
                // One clock reading decides both whether the lookup still starts and which window
                // it counts in. A lookup is therefore counted where it began, even if it ends in
                // the next window or after the deadline.
                const double begun = NowSeconds();
                if (begun >= deadline) break;
                const int result = LibraryGetAddress(kServerHost, id, key, address);
                // With 10 s windows a lookup begun 23.4 s into the run goes to index 2. The min
                // keeps the index inside the vectors should the division round up at the very end.
                const size_t window = std::min(
                    windows - 1, static_cast<size_t>((begun - start) / settings.windowSeconds));
                (result == TOV_RESULT_OK ? lookups : failures)[window].fetch_add(
                    1, std::memory_order_relaxed);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Longer than soakSeconds by the time the last lookups took to finish. The overall rate
    // divides by this, while the window rates use the planned window lengths.
    soak.seconds = NowSeconds() - start;
    // Counted straight after the threads end, because TIME_WAIT sockets expire by themselves. The
    // process usage must likewise be read before Stop, while the server still has its /proc entry.
    soak.timeWait = CountTimeWait(Address(kServerHost).s_addr);
    ReadProcessUsage(server.Pid(), &soak.end);
    soak.serverCpuUs = soak.end.cpuMicroseconds - before.cpuMicroseconds;
    // The threads are joined, so the relaxed counters are final here. For 25 s at 10 s per window
    // the third length is min(10, 25 - 20) = 5, which keeps the rate of the short tail right.
    for (size_t w = 0; w < windows; ++w) {
        soak.windowLookups.push_back(lookups[w].load());
        soak.windowFailures.push_back(failures[w].load());
        soak.windowSeconds.push_back(
            std::min(settings.windowSeconds,
                     settings.soakSeconds - static_cast<double>(w) * settings.windowSeconds));
        soak.lookups += soak.windowLookups.back();
        soak.failures += soak.windowFailures.back();
    }
    server.Stop();
    (void)std::fprintf(stderr, "  soak %-32s %ld lookups, %ld failures, %.1f us server CPU each\n",
                       label.c_str(), soak.lookups, soak.failures, soak.CpuPerLookup());
    return soak;
}

std::string SoakReport(const Soak& tovdird, const Soak& reference, const Settings& settings) {
    // Builds the window table first, then one summary row per server, then the targets, which are
    // judged for tovdird with the benchmark server as the yardstick.
    std::string md = Format(
        "## Soak: %d clients calling `TOVGetAddress` for %.0f s\n\n"
        "Each client thread runs whole lookups (session, one query, teardown) through the "
        "shared library one after another. Server CPU: user + system time of the server "
        "process over the run (`/proc/<pid>/stat`) per successful lookup.\n\n",
        kSoakClients, settings.soakSeconds);
    md += "| Window | Seconds |";
    for (const Soak* s : {&tovdird, &reference}) {
        md += " " + s->server + " lookups/s | failures |";
    }
    md += "\n|---:|---:|---:|---:|---:|---:|\n";
    // A server that did not start has no windows, so the longer list sets the number of rows and
    // the other server's cells become dashes.
    const size_t windows = std::max(tovdird.windowLookups.size(), reference.windowLookups.size());
    for (size_t w = 0; w < windows; ++w) {
        md += Format(
            "| %zu | %.0f–%.0f |", w + 1, static_cast<double>(w) * settings.windowSeconds,
            std::min(settings.soakSeconds, static_cast<double>(w + 1) * settings.windowSeconds));
        for (const Soak* s : {&tovdird, &reference}) {
            md += w < s->windowLookups.size()
                      ? Format(" %.0f | %ld |", s->Rate(w), s->windowFailures[w])
                      : std::string(" – | – |");
        }
        md += "\n";
    }
    md +=
        "\n| Server | Lookups | Failures | Lookups/s | Server CPU µs per lookup | TIME_WAIT at "
        "end (server side) | Server RSS at end MiB | Peak RSS MiB | Threads at end |\n"
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Soak* s : {&tovdird, &reference}) {
        // Has to come before the row below: a server that did not start has `seconds` at 0, which
        // that row divides by.
        if (!s->started) {
            md += "| " + s->server + " | not started |||||||| \n";
            continue;
        }
        md += Format("| %s | %ld | %ld | %.0f | %.1f | %ld (%ld) | %.1f | %.1f | %ld |\n",
                     s->server.c_str(), s->lookups, s->failures,
                     static_cast<double>(s->lookups) / s->seconds, s->CpuPerLookup(),
                     s->timeWait.total, s->timeWait.serverSide,
                     static_cast<double>(s->end.rssKiB) / 1024.0,
                     static_cast<double>(s->end.peakRssKiB) / 1024.0, s->end.threads);
    }
    if (tovdird.started && !tovdird.windowLookups.empty()) {
        // Compares window 0 with the last full one. At 5000 and 4600 lookups/s the drift is 0.92,
        // which is met; anything outside 0.9 to 1.1 is missed, a speed-up included. A first window
        // without lookups gives 0 and so a miss.
        const size_t last = tovdird.LastFullWindow(settings.windowSeconds);
        const double first = tovdird.Rate(0);
        const double drift = first > 0 ? tovdird.Rate(last) / first : 0;
        const double cpuRatio =
            reference.CpuPerLookup() > 0 ? tovdird.CpuPerLookup() / reference.CpuPerLookup() : -1;
        md += "\nTargets for tovdird:\n\n";
        md += Format("- no failure: %ld failures, %s\n", tovdird.failures,
                     Mark(tovdird.failures == 0).c_str());
        md += Format(
            "- last window within 10 %% of the first: window %zu at %.0f/s against %.0f/s "
            "(%.2f×), %s\n",
            last + 1, tovdird.Rate(last), first, drift, Mark(drift >= 0.9 && drift <= 1.1).c_str());
        md += cpuRatio > 0
                  ? Format(
                        "- server CPU per lookup within 1.3× the benchmark server's: %.1f µs "
                        "against %.1f µs (%.2f×), %s\n",
                        tovdird.CpuPerLookup(), reference.CpuPerLookup(), cpuRatio,
                        Mark(cpuRatio <= 1.3).c_str())
                  : std::string("- server CPU per lookup: no reference measured\n");
    }
    return md;
}

std::string RunSoakPart(const Settings& settings) {
    Soak results[2];
    const std::vector<std::string> tovdirdArgs = TovdirdArgs(settings, {"--max-clients", "64"});
    const std::vector<std::string> referenceArgs = {
        "--listen",      std::string(kServerHost) + ":21",
        "--workers",     std::to_string(kSoakClients),
        "--max-seconds", "3600"};
    const std::string referenceProgram = ExecutableDirectory() + "/tov_bench_server";
    // The servers run one after the other on the same address and port, each after entering a new
    // namespace, so the sockets left by the tovdird run are not counted for the benchmark server.
    for (int i = 0; i < 2; ++i) {
        std::string error;
        if (!EnterOwnNetworkNamespace(error)) {
            (void)std::fprintf(stderr, "%s\n", error.c_str());
            return "";
        }
        results[i] = i == 0 ? RunSoak("tovdird --demo", settings.tovdird, tovdirdArgs, false,
                                      kDemoId, kDemoKey, settings)
                            : RunSoak("benchmark server", referenceProgram, referenceArgs, true,
                                      kBenchId, kBenchKey, settings);
    }
    return SoakReport(results[0], results[1], settings);
}

// ---- idle connections ------------------------------------------------------

std::string RunIdlePart(const Settings& settings) {
    // Measures the server three times: before the connections, with all of them held, and after
    // they are closed. The differences show what a silent session costs and whether it is given
    // back.
    std::string error;
    if (!EnterOwnNetworkNamespace(error)) {
        (void)std::fprintf(stderr, "%s\n", error.c_str());
        return "";
    }
    const int wanted = settings.idleConnections;
    // Both ends hold a descriptor per connection; the server also its own few.
    const long limit = RaiseDescriptorLimit(2L * wanted + 1024);
    ServerProcess server;
    // Room for one more client beside the idle ones, within the option's range.
    const int maxClients = std::min(wanted + 16, kMostClients);
    // For 1000 wanted connections the limit is 1016. For the default 10000 it is capped at 10000,
    // so with all of them held the extra lookup further down finds no free place.
    const std::vector<std::string> args = TovdirdArgs(
        settings, {"--max-clients", std::to_string(maxClients), "--idle-timeout", "600"});
    if (!server.StartAndConnect(settings.tovdird, args, kServerHost, 21)) {
        return "## Idle connections\n\ncannot start " + settings.tovdird + "\n";
    }
    // Gives the server a moment to settle after the start before the baseline is read, since
    // memory per connection is worked out against it.
    usleep(200'000);
    ProcessUsage base;
    ReadProcessUsage(server.Pid(), &base);
    const in_addr host = Address(kServerHost);
    std::vector<std::unique_ptr<ControlConnection>> open;
    open.reserve(static_cast<size_t>(wanted));
    long refused = 0;
    long failed = 0;
    const double start = NowSeconds();
    // Gives up after 50 failures or 300 s, so a server that stops answering cannot hold up the run
    // for wanted times the login timeout. Refusals do not count towards the 50. The index goes on
    // after a failure, so no source address is used twice.
    for (int i = 0; i < wanted && failed < 50 && NowSeconds() - start < 300; ++i) {
        auto connection = std::make_unique<ControlConnection>();
        // Moving the connection into `open` is what keeps its socket alive. In the other two cases
        // it is destroyed at the end of the pass, which closes the socket.
        switch (
            OpenAndLogIn(*connection, LoopbackSource(i), host, kUser, kPassword, kStepTimeoutMs)) {
            case LoginOutcome::LoggedIn:
                open.push_back(std::move(connection));
                break;
            case LoginOutcome::Refused:
                ++refused;
                break;
            case LoginOutcome::Failed:
                ++failed;
                break;
        }
    }
    const double openSeconds = NowSeconds() - start;
    sleep(2);
    ProcessUsage held;
    // A failed read is taken to mean that the server process is gone; the report then says so
    // beside the failure count.
    const bool alive = ReadProcessUsage(server.Pid(), &held);
    // One more client while all of them are held: is the server still serving?
    char address[32] = {};
    const double lookupStart = NowSeconds();
    const int lookup = LibraryGetAddress(kServerHost, kDemoId, kDemoKey, address);
    const double lookupMs = (NowSeconds() - lookupStart) * 1e3;
    // Must be read before clear(), which empties the vector and, through the destructors, closes
    // each held socket.
    const long heldCount = static_cast<long>(open.size());
    open.clear();
    // Leaves the server time to notice the closed connections before the third measurement; the
    // report's "3 s after" row names this wait.
    sleep(3);
    ProcessUsage after;
    ReadProcessUsage(server.Pid(), &after);
    server.Stop();
    (void)std::fprintf(stderr, "  idle: %ld held, %ld refused, %ld failed; %ld threads, %ld KiB\n",
                       heldCount, refused, failed, held.threads, held.rssKiB);

    // The usage figures are in KiB, the table in MiB: 5120 KiB becomes 5.0.
    const auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
    std::string md = Format(
        "## Idle connections\n\n"
        "%d connections, each from a loopback source address of its own, open one after "
        "another, log in and then send nothing (`--max-clients %d --idle-timeout 600`, "
        "descriptor limit %ld for both ends).\n\n",
        wanted, maxClients, limit);
    md +=
        "| | Connections held | Server threads | Server RSS MiB | Open descriptors |\n"
        "|---|---:|---:|---:|---:|\n";
    md += Format("| before | 0 | %ld | %.1f | %ld |\n", base.threads, mib(base.rssKiB),
                 base.openFiles);
    md += Format("| all open | %ld | %ld | %.1f | %ld |\n", heldCount, held.threads,
                 mib(held.rssKiB), held.openFiles);
    md += Format("| 3 s after closing them | 0 | %ld | %.1f | %ld |\n", after.threads,
                 mib(after.rssKiB), after.openFiles);
    // Memory per connection is the growth over the baseline: from 4000 to 24000 KiB with 1000 held
    // makes 20.0 KiB. A failed lookup is put down to the limit when the held connections already
    // fill it, and marked as a failure otherwise.
    md += Format(
        "\nOpened in %.1f s; refused with 421: %ld; failed: %ld%s. Memory per held connection: "
        "%.1f KiB. A lookup while all were held: %s in %.1f ms.\n",
        openSeconds, refused, failed, alive ? "" : " (the server died)",
        heldCount > 0
            ? static_cast<double>(held.rssKiB - base.rssKiB) / static_cast<double>(heldCount)
            : 0.0,
        lookup == TOV_RESULT_OK   ? "answered"
        : heldCount >= maxClients ? "refused (--max-clients reached)"
                                  : "**failed**",
        lookupMs);
    return md;
}

// ---- clients at the limit --------------------------------------------------

std::string RunClientsPart(const Settings& settings) {
    // Runs as many client threads as tovdird admits sessions. Each thread has one session at a
    // time, so a 421 points to the server still counting a session that its client has already
    // ended.
    std::string error;
    if (!EnterOwnNetworkNamespace(error)) {
        (void)std::fprintf(stderr, "%s\n", error.c_str());
        return "";
    }
    ServerProcess server;
    const std::vector<std::string> args =
        TovdirdArgs(settings, {"--max-clients", std::to_string(kLimitClients)});
    if (!server.StartAndConnect(settings.tovdird, args, kServerHost, 21)) {
        return "## Clients at the limit\n\ncannot start " + settings.tovdird + "\n";
    }
    const in_addr host = Address(kServerHost);
    std::atomic<long> sessions{0};
    std::atomic<long> refused{0};
    std::atomic<long> failed{0};
    const double deadline = NowSeconds() + settings.clientsSeconds;
    std::vector<std::thread> threads;
    threads.reserve(kLimitClients);
    for (int i = 0; i < kLimitClients; ++i) {
        threads.emplace_back([&, i] {
            const PlainTarget target{host, 21, kUser, kPassword, LoopbackSource(i)};
            char address[32];
            for (long n = 0; n < 10'000'000 && NowSeconds() < deadline; ++n) {
                // Reset for each lookup, so one that fails before any greeting arrives counts as
                // failed and not as refused because of an earlier 421.
                int greeting = 0;
                const int result =
                    MinimalAddressLookup(target, kDemoId, kDemoKey, address, &greeting);
                // Success is tested first; a failed lookup counts as refused only if its greeting
                // was 421. Each lookup lands in exactly one tally, which lets the total below be
                // their sum.
                std::atomic<long>& tally = result == TOV_RESULT_OK ? sessions
                                           : greeting == 421       ? refused
                                                                   : failed;
                tally.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    // The lambdas hold references to the counters, the deadline and the host address, so the
    // threads must end before this function returns.
    for (auto& t : threads) t.join();
    server.Stop();
    const long total = sessions + refused + failed;
    (void)std::fprintf(stderr, "  clients: %ld sessions, %ld refused, %ld failed\n",
                       sessions.load(), refused.load(), failed.load());
    // The share is taken of all attempts: 5 refusals in 1000 sessions print as 0.50 %. With no
    // attempts it prints 0, and the target asks for no refusal at all, not for a small share.
    return Format(
        "## Clients at the limit\n\n"
        "%d clients, each from a loopback source address of its own, for %.0f s run one "
        "address lookup after another (the minimal client: the library's dialogue, which "
        "ends a session by closing it) against `--max-clients %d`: never more than %d of "
        "them are connected at once.\n\n"
        "| Sessions | Completed | Refused with 421 | Other failures |\n|---:|---:|---:|---:|\n"
        "| %ld | %ld | %ld (%.2f %%) | %ld |\n\n"
        "Target, no 421: %s\n",
        kLimitClients, settings.clientsSeconds, kLimitClients, kLimitClients, total,
        sessions.load(), refused.load(),
        total > 0 ? 100.0 * static_cast<double>(refused.load()) / static_cast<double>(total) : 0.0,
        failed.load(), Mark(refused.load() == 0).c_str());
}

// ---- report ----------------------------------------------------------------

int Run(const Settings& settings) {
    // Checked before any part starts, so a wrong path ends the run with 2, the same code main uses
    // for bad options.
    if (settings.tovdird.empty() || access(settings.tovdird.c_str(), X_OK) != 0) {
        (void)std::fprintf(stderr, "tov_load_bench: --tovdird PATH is needed\n");
        return 2;
    }
    // Comes before the parts because the soak and idle parts look up addresses through the shared
    // library; without its exports there is nothing to measure and the run ends with 1.
    if (!LoadLibraryExports()) return 1;
    auto wanted = [&](const char* part) { return settings.only.empty() || settings.only == part; };
    // The two spaces before a line feed are Markdown's forced line break, which keeps these lines
    // apart within one paragraph.
    std::string md = "# Load benchmark results\n\nMachine: " + MachineLine() +
                     ".  \nEach part runs in a network namespace of its own, on loopback.";
    if (!settings.tovdirdArgs.empty()) {
        md += "  \nEvery tovdird also had:";
        for (const std::string& arg : settings.tovdirdArgs) md += " " + arg;
    }
    md += "\n\n";
    if (wanted("soak")) {
        (void)std::fprintf(stderr, "soak\n");
        md += RunSoakPart(settings) + "\n";
    }
    if (wanted("idle")) {
        (void)std::fprintf(stderr, "idle connections\n");
        md += RunIdlePart(settings) + "\n";
    }
    if (wanted("clients")) {
        (void)std::fprintf(stderr, "clients at the limit\n");
        md += RunClientsPart(settings) + "\n";
    }
    // The directory is not created here. If the file cannot be opened, the report still goes to
    // stdout, while progress lines go to stderr and so stay out of a redirected report.
    const std::string path = settings.outDir + "/load-results.md";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        (void)std::fputs(md.c_str(), f);
        (void)std::fclose(f);
    }
    (void)std::fputs(md.c_str(), stdout);
    return 0;
}

// The whole text has to be a number: "10s" stops at the "s" and is turned down, as is an empty
// string. Both bounds are allowed values, and *out is left alone on failure.
bool ParseNumber(const char* text, double low, double high, double* out) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || value < low || value > high) return false;
    *out = value;
    return true;
}

}  // namespace
}  // namespace tov::bench

int main(int argc, char** argv) {
    using namespace tov::bench;
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // Each option takes a value, so one at the end of the command line gets nullptr here and
        // leads to the usage text.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        double number = 0;
        bool ok = value != nullptr;
        if (ok && opt == "--only") {
            settings.only = value;
            // An unknown part name is turned down here; otherwise Run would match no part and
            // write a report without results.
            ok = settings.only == "soak" || settings.only == "idle" || settings.only == "clients";
        } else if (ok && opt == "--out") {
            settings.outDir = value;
        } else if (ok && opt == "--tovdird") {
            settings.tovdird = value;
        } else if (ok && opt == "--tovdird-arg") {
            settings.tovdirdArgs.emplace_back(value);
        } else if (ok && opt == "--soak-seconds" && ParseNumber(value, 1, 3600, &number)) {
            settings.soakSeconds = number;
        } else if (ok && opt == "--window-seconds" && ParseNumber(value, 0.5, 600, &number)) {
            settings.windowSeconds = number;
        } else if (ok && opt == "--idle-connections" && ParseNumber(value, 1, 60000, &number)) {
            // A fraction is cut off, so 2.7 becomes 2. The upper bound of 60000 keeps
            // LoopbackSource within 127.1.x.y: the last index, 59999, gives 127.1.234.96.
            settings.idleConnections = static_cast<int>(number);
        } else if (ok && opt == "--clients-seconds" && ParseNumber(value, 1, 600, &number)) {
            settings.clientsSeconds = number;
        } else {
            // A number out of range also ends here: its branch condition is false, no later option
            // name matches, and the usage text is printed.
            ok = false;
        }
        if (!ok) {
            (void)std::fprintf(stderr,
                               "usage: tov_load_bench --tovdird PATH [--tovdird-arg ARG]... "
                               "[--only soak|idle|clients] [--out DIR]\n"
                               "         [--soak-seconds S] [--window-seconds S] "
                               "[--idle-connections N] [--clients-seconds S]\n");
            return 2;
        }
        // Steps over the value just used; the loop's own increment then moves on to the next
        // option.
        ++i;
    }
    // With --soak-seconds 5 and the default window of 10, the window shrinks to 5, so the single
    // window counts as full in LastFullWindow. Done after the loop, so the order of the options
    // does not matter.
    settings.windowSeconds = std::min(settings.windowSeconds, settings.soakSeconds);
    return Run(settings);
}
