/*
 * Takes the benchmark's timings: lookups per client and server variant, group listings of growing
 * size, and parallel throughput. The measurements start their own servers, and those that report
 * server cost subtract two snapshots taken around the timed work. MeasureVariant gathers blocks of
 * lookups into one Measured per client and only then counts system calls, since CountCalls sizes
 * its runs by the wall times already collected. Work is split into rounds so that a passing
 * disturbance is shared. LoadLibraryExports must have succeeded before the lookups that go through
 * the library's exports.
 */
#include "bench/comparison/bench_measure.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <thread>

#include "DllTovFtpCtrl.h"
#include "bench/support/server_process.h"
#include "bench/support/syscall_count.h"
#include "lookup/lookup_runner.h"

namespace tov::bench {

// Monotonic time, so setting the system clock cannot bend an interval or a deadline. Only
// differences have a meaning; 2 s and 500000 ns give 2000500.
double NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// User plus system time of all threads of this process. The servers run as processes of their own
// and are not included.
double ProcessCpuUs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Takes the values by copy because it sorts them; the caller's order stays. q must lie in 0..1,
// and an empty list gives 0.
double Percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Interpolates between the two neighbours of the rank. For 10, 20, 30, 40 and q 0.5 the rank
    // is 1.5, which gives 20 * 0.5 + 30 * 0.5 = 25. At q 1 the upper neighbour is clamped to the
    // last value.
    const double rank = q * static_cast<double>(values.size() - 1);
    const size_t low = static_cast<size_t>(rank);
    const size_t high = std::min(low + 1, values.size() - 1);
    const double fraction = rank - static_cast<double>(low);
    return values[low] * (1 - fraction) + values[high] * fraction;
}

// Text that is not a dotted IPv4 address leaves the zeroed result, 0.0.0.0.
in_addr Address(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

std::string ServerProgram() { return ExecutableDirectory() + "/tov_bench_server"; }

namespace {

// One block of lookups: at most `count`, at most `seconds`.
void RunBlock(ClientKind client, LookupKind lookup, in_addr address, long count, double seconds,
              ServerProcess& server, Measured& m) {
    ServerCost before;
    ServerCost after;
    server.Snapshot(&before);
    const double cpuStart = ProcessCpuUs();
    const double deadline = NowUs() + seconds * 1e6;
    long done = 0;
    // The deadline is tested before each lookup, so a block can overrun by the length of one
    // lookup.
    for (; done < count && NowUs() < deadline; ++done) {
        const double start = NowUs();
        if (!RunLookup(client, lookup, address)) ++m.failures;
        // Failed lookups are timed as well, so wallUs holds one entry for each lookup counted in
        // m.lookups.
        m.wallUs.push_back(NowUs() - start);
    }
    // Everything is added to m, not assigned, because one Measured collects the blocks of all
    // rounds. The CPU time covers the whole block, including the clock reads.
    m.cpuUs += ProcessCpuUs() - cpuStart;
    m.lookups += done;
    if (server.Snapshot(&after)) {
        m.serverCpuUs += after.cpuMicroseconds - before.cpuMicroseconds;
        m.serverSessions += after.sessions - before.sessions;
        m.serverEofTimeouts += after.eofTimeouts - before.eofTimeouts;
    }
}

// The command line that makes tov_bench run lookups and nothing else. The words must match what
// ParseClient and ParseLookup accept. The 20 seconds may end a run early, so the number of lookups
// really done comes back through countFile.
std::vector<std::string> ClientCommand(ClientKind client, LookupKind lookup,
                                       const std::string& address, long count,
                                       const std::string& countFile) {
    return {ExecutableDirectory() + "/tov_bench",
            "client",
            "--client",
            ClientName(client),
            "--lookup",
            lookup == LookupKind::Address ? "address" : "group",
            "--server",
            address,
            "--count",
            std::to_string(count),
            "--max-seconds",
            "20",
            "--count-file",
            countFile};
}

// Gives -1 when the file is absent or holds no number. The file is removed after reading, so that
// a later run that writes nothing cannot be credited with an old count.
long ReadCount(const std::string& path) {
    long count = -1;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(f, "%ld", &count) != 1) count = -1;
        (void)std::fclose(f);
    }
    (void)std::remove(path.c_str());
    return count;
}

// System calls per lookup: the difference of two strace runs of different
// lengths, each bounded in count and in time (libcurl may stall under strace).
void CountCalls(ClientKind client, LookupKind lookup, const std::string& address, Measured& m) {
    const double mean = m.wallUs.empty() ? 1.0
                                         : std::accumulate(m.wallUs.begin(), m.wallUs.end(), 0.0) /
                                               static_cast<double>(m.wallUs.size());
    // Aims at about 1.5 seconds of extra lookups, judged by the untraced mean: 50000 us gives 30,
    // 500 us would give 3000 and is cut to 100, and one second gives 1, raised to 3.
    const long extra = std::clamp(static_cast<long>(1.5e6 / std::max(mean, 1.0)), 3L, 100L);
    const long base = 2;
    const std::string countFile = "/tmp/tov-bench-count-" + std::to_string(getpid());
    SyscallCounts shortRun;
    SyscallCounts longRun;
    if (!CountSyscalls(ClientCommand(client, lookup, address, base, countFile), &shortRun)) return;
    const long shortCount = ReadCount(countFile);
    if (!CountSyscalls(ClientCommand(client, lookup, address, base + extra, countFile), &longRun)) {
        return;
    }
    const long longCount = ReadCount(countFile);
    // Without two readable counts and a longer second run there is no positive divisor, so the
    // system call figures stay unset.
    if (shortCount < 0 || longCount <= shortCount) return;
    const double done = static_cast<double>(longCount - shortCount);
    // The subtraction cancels the calls for starting, loading and exiting, which both runs share.
    // With 400 calls for 2 lookups and 4400 for 102, the result is 4000 / 100 = 40 per lookup.
    m.syscalls = static_cast<double>(TotalCalls(longRun) - TotalCalls(shortRun)) / done;
    for (const auto& [name, calls] : longRun) {
        auto it = shortRun.find(name);
        const double diff =
            static_cast<double>(calls - (it == shortRun.end() ? 0 : it->second)) / done;
        // Drops names that appear less than once in 20 lookups, so that stray calls do not fill
        // the table.
        if (diff >= 0.05) m.syscallsByName[name] = diff;
    }
}

}  // namespace

void MeasureVariant(const Settings& settings, const Variant& variant, const CpuPlacement& cpus,
                    std::vector<Row>& rows) {
    ServerProcess server(cpus.server);
    std::vector<std::string> args = {"--listen", variant.address + ":21", "--workers",
                                     "4",        "--max-seconds",         "900"};
    // The variant's own switches follow the common ones, so variants differ only in address and
    // these arguments.
    args.insert(args.end(), variant.serverArgs.begin(), variant.serverArgs.end());
    if (!server.Start(ServerProgram(), args)) {
        (void)std::fprintf(stderr, "cannot start the benchmark server on %s\n",
                           variant.address.c_str());
        return;
    }
    const in_addr address = Address(variant.address.c_str());
    const int rounds = 5;
    for (LookupKind lookup : kLookups) {
        std::map<ClientKind, Measured> results;
        for (ClientKind client : kClients) {
            // Results are ignored here. The first lookups pay for one-time work that would distort
            // the timed rounds.
            for (int i = 0; i < 10; ++i) RunLookup(client, lookup, address);  // warm-up
        }
        // Rounds in turn, so that drift of the machine touches every client alike.
        for (int round = 0; round < rounds; ++round) {
            for (size_t i = 0; i < 3; ++i) {
                // The starting client moves on by one each round: 0 1 2, then 1 2 0, then 2 0 1.
                // No client keeps the same place behind another.
                const ClientKind client = kClients[(i + static_cast<size_t>(round)) % 3];
                RunBlock(client, lookup, address, settings.lookups / rounds,
                         settings.seconds / rounds, server, results[client]);
            }
        }
        for (ClientKind client : kClients) {
            // Runs after all timed rounds: it needs their wall times, and its traced lookups reach
            // the same server but fall outside the snapshots. The row is copied afterwards, so it
            // includes the system call figures.
            CountCalls(client, lookup, variant.address, results[client]);
            rows.push_back({variant.name, lookup, client, results[client]});
            const Measured& m = results[client];
            (void)std::fprintf(stderr,
                               "  %-22s %-15s %-8s %6ld lookups  median %8.1f us  cpu %7.1f us  "
                               "syscalls %6.1f%s\n",
                               variant.name.c_str(), LookupName(lookup), ClientName(client),
                               m.lookups, m.MedianWall(), m.CpuPerLookup(), m.syscalls,
                               m.failures ? "  FAILURES" : "");
        }
    }
    server.Stop();
}

// ---- scaling -------------------------------------------------------------

namespace {

// Counts entries without storing them, so a listing of 100000 needs no array. Begin resets the
// count, which lets one sink serve one listing after another.
class CountingSink : public GroupEntrySink {
public:
    void Begin() override { count = 0; }
    void Accept(const GroupEntry& /*entry*/) override { ++count; }
    long count = 0;
};

}  // namespace

// Times listings of 1000, 10000 and 100000 records by calling RunGroupListing directly, not
// through the loaded exports. Returns no points if the server cannot be started.
std::vector<ScalePoint> MeasureScaling(const Settings& settings, const CpuPlacement& cpus) {
    std::vector<ScalePoint> points;
    const char* host = "127.0.8.4";
    ServerProcess server(cpus.server);
    if (!server.Start(ServerProgram(), {"--listen", std::string(host) + ":21", "--workers", "2",
                                        "--max-seconds", "900"})) {
        (void)std::fprintf(stderr, "cannot start the benchmark server for scaling\n");
        return points;
    }
    const LookupTarget target{host, 21, "aa", "zq"};
    const int sizes[] = {1000, 10000, 100000};
    struct Tally {
        std::vector<double> walls;
        double cpuUs = 0;
        double serverCpuUs = 0;
        bool ok = true;
    };
    Tally tallies[3];
    CountingSink sink;
    for (int records : sizes) {
        RunGroupListing(target, (std::to_string(records) + "+0").c_str(), sink);  // warm-up
    }
    // Rounds in turn, each with about the same number of records per size,
    // so that drift of a shared machine touches every size alike.
    const int rounds = settings.quick ? 2 : 5;
    const double deadline = NowUs() + (settings.quick ? 6e6 : 30e6);
    // The first round runs whatever the time, so each size has at least one listing and the
    // averages below never divide by zero. The deadline is looked at only between rounds.
    for (int round = 0; round < rounds && (round < 1 || NowUs() < deadline); ++round) {
        for (size_t s = 0; s < 3; ++s) {
            const int records = sizes[s];
            const std::string name = std::to_string(records) + "+0";
            // Equal work per size: a full round makes 100, 10 and 1 listings. A quick one makes 20
            // and 2, and the 0 for the largest size is raised to 1.
            const int listings = std::max(1, (settings.quick ? 20000 : 100000) / records);
            Tally& t = tallies[s];
            ServerCost before;
            ServerCost after;
            server.Snapshot(&before);
            const double cpuStart = ProcessCpuUs();
            for (int i = 0; i < listings; ++i) {
                const double begin = NowUs();
                const int result = RunGroupListing(target, name.c_str(), sink);
                t.walls.push_back(NowUs() - begin);
                // One failed or incomplete listing marks the size as failed for good, but its time
                // stays in the figures.
                if (result != TOV_RESULT_OK || sink.count != records) t.ok = false;
            }
            t.cpuUs += ProcessCpuUs() - cpuStart;
            if (server.Snapshot(&after)) {
                t.serverCpuUs +=
                    static_cast<double>(after.cpuMicroseconds - before.cpuMicroseconds);
            }
        }
    }
    for (size_t s = 0; s < 3; ++s) {
        ScalePoint p;
        p.records = sizes[s];
        p.listings = static_cast<int>(tallies[s].walls.size());
        // Wall time is a median, which a few slow listings hardly move; the CPU figures are means,
        // as only sums per block are known.
        p.wallUs = Percentile(tallies[s].walls, 0.5);
        p.cpuUs = tallies[s].cpuUs / p.listings;
        p.serverCpuUs = tallies[s].serverCpuUs / p.listings;
        p.ok = tallies[s].ok;
        (void)std::fprintf(
            stderr, "  scaling %6d records: %3d listings, median %9.1f ms, %.3f us/record%s\n",
            p.records, p.listings, p.wallUs / 1000, p.wallUs / p.records, p.ok ? "" : "  FAILED");
        points.push_back(p);
    }
    server.Stop();
    return points;
}

// ---- throughput ------------------------------------------------------------

namespace {

// Runs t.clients threads that look up the same address until a common deadline. `bench` may be
// null for a server that offers no snapshots; the server CPU figure is then not set.
Throughput MeasureThroughput(const std::string& label, const std::string& host, const char* id,
                             const char* key, double seconds, ServerProcess* bench) {
    Throughput t;
    t.server = label;
    std::atomic<long> lookups{0};
    std::atomic<long> failures{0};
    ServerCost before;
    ServerCost after;
    if (bench) bench->Snapshot(&before);
    const double start = NowUs();
    const double deadline = start + seconds * 1e6;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(t.clients));
    for (int i = 0; i < t.clients; ++i) {
        // Captures by reference: the locals outlive the threads because all are joined below. Each
        // thread has its own address buffer.
        threads.emplace_back([&] {
            char address[32];
            // Bounded by time and by count.
            for (long n = 0; n < 1'000'000 && NowUs() < deadline; ++n) {
                if (LibraryGetAddress(host.c_str(), id, key, address) == TOV_RESULT_OK) {
                    // Relaxed order is enough, since the totals are read only after the joins.
                    lookups.fetch_add(1, std::memory_order_relaxed);
                } else {
                    failures.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // The real span, not the requested one: lookups begun just before the deadline finish after it
    // and are counted.
    t.seconds = (NowUs() - start) / 1e6;
    t.lookups = lookups.load();
    t.failures = failures.load();
    if (bench && bench->Snapshot(&after) && t.lookups > 0) {
        // Divides by failures too, since the server spent time on those as well.
        t.serverCpuPerLookup = static_cast<double>(after.cpuMicroseconds - before.cpuMicroseconds) /
                               static_cast<double>(t.lookups + t.failures);
    }
    (void)std::fprintf(stderr, "  throughput %-28s %d clients: %.0f lookups/s (%ld failures)\n",
                       label.c_str(), t.clients, static_cast<double>(t.lookups) / t.seconds,
                       t.failures);
    return t;
}

}  // namespace

// Measures the benchmark server and, if one is configured, tovdird. A server that cannot be used
// adds no row, so the result may be empty.
std::vector<Throughput> MeasureAllThroughput(const Settings& settings) {
    std::vector<Throughput> results;
    const double seconds = settings.quick ? 1.0 : 3.0;
    {
        // No CPU is named, unlike in MeasureVariant, as sixteen workers are to run in parallel.
        // The block ends this server object's lifetime before the next one is created.
        ServerProcess server;
        if (server.Start(ServerProgram(),
                         {"--listen", "127.0.8.5:21", "--workers", "16", "--max-seconds", "300"})) {
            results.push_back(MeasureThroughput("benchmark server (16 workers)", "127.0.8.5",
                                                kBenchId, kBenchKey, seconds, &server));
        }
    }
    // An empty or non-executable path skips this part without a message; only a failed start is
    // reported.
    if (!settings.tovdird.empty() && access(settings.tovdird.c_str(), X_OK) == 0) {
        ServerProcess server;
        if (server.StartAndConnect(settings.tovdird,
                                   {"--demo", "--listen", "127.0.8.6:21", "--max-clients", "64",
                                    "--log-file", "/dev/null"},
                                   "127.0.8.6", 21)) {
            // A primary address of the sample directory.
            results.push_back(MeasureThroughput("tovdird --demo (reference server)", "127.0.8.6",
                                                "gw-01", "alpha", seconds, nullptr));
        } else {
            (void)std::fprintf(stderr, "cannot start %s\n", settings.tovdird.c_str());
        }
    }
    return results;
}

}  // namespace tov::bench
