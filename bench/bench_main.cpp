// tov_bench: the library side by side with a minimal plain-socket client and
// with libcurl, against the benchmark server on loopback, in one run.
//
//   tov_bench run [--out DIR] [--quick] [--tovdird PATH] [--only lookups|scaling|throughput]
//       every measurement; prints the tables and writes DIR/results.md and
//       DIR/scaling.dat (for the plot)
//   tov_bench client --client library|minimal|libcurl --lookup address|group
//                    --server ADDR --count N [--max-seconds S] [--count-file PATH]
//       N lookups and nothing else: what strace counts
//
// Every loop is bounded in count and in time, every server it starts stops
// by itself, and only loopback addresses are used.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "DllTovFtpCtrl.h"
#include "bench/clients.h"
#include "bench/curl_client.h"
#include "bench/report_text.h"
#include "bench/server_process.h"
#include "bench/syscall_count.h"
#include "lookup/lookup_runner.h"

namespace tov::bench {
namespace {

// The order matters in two places: MeasureVariant rotates through these entries by index modulo 3,
// and Report prints one column per entry under a fixed library, minimal, libcurl heading. Adding
// or reordering a client means changing both.
constexpr ClientKind kClients[] = {ClientKind::Library, ClientKind::Minimal, ClientKind::Curl};
constexpr LookupKind kLookups[] = {LookupKind::Address, LookupKind::Group};

// Uses the monotonic clock, so a change of the system's date during a run can't distort an
// interval or a deadline. The absolute value means nothing; subtract two readings.
double NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Adds user and system time over all threads of this process. Child processes are not included in
// RUSAGE_SELF, so the servers' CPU time has to come from ServerProcess::Snapshot instead.
double ProcessCpuUs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Takes the values by copy because it sorts them, and interpolates linearly between the two
// nearest ranks. For 10, 20, 30, 40 and q = 0.9 the rank is 2.7, so the result is 30 * 0.3 + 40 *
// 0.7 = 37. An empty list gives 0; q must lie in 0..1.
double Percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double rank = q * static_cast<double>(values.size() - 1);
    const size_t low = static_cast<size_t>(rank);
    // At q = 1, or with a single value, low is already the last index, and low + 1 would read past
    // the end.
    const size_t high = std::min(low + 1, values.size() - 1);
    const double fraction = rank - static_cast<double>(low);
    return values[low] * (1 - fraction) + values[high] * fraction;
}

in_addr Address(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

// The defaults are those of a full run. main overwrites lookups and seconds together when it meets
// --quick, while MeasureScaling and MeasureAllThroughput look at the quick flag themselves.
struct Settings {
    std::string outDir = ".";
    std::string tovdird;
    bool quick = false;
    // Empty: every part; otherwise "lookups", "scaling" or "throughput".
    std::string only;
    // Microseconds handed to the third server variant, and also part of that variant's name in the
    // tables. main clamps a given value to 0..1,000,000.
    long pasvDelayUs = 100;
    // Per client and case: at most this many lookups, in at most this long.
    long lookups = 3000;
    double seconds = 3.0;
};

// The name doubles as the key with which Report finds a variant's rows, so two variants must not
// share one. The address has no port; MeasureVariant appends it.
struct Variant {
    std::string name;
    std::string address;
    std::vector<std::string> serverArgs;
};

// Running totals for one client and one lookup kind on one server. RunBlock adds to them once per
// round, and CountCalls fills the system call figures afterwards from the collected wall times.
struct Measured {
    std::vector<double> wallUs;
    double cpuUs = 0;
    long lookups = 0;
    long failures = 0;
    // The three server figures are sums of differences between snapshots, so work the server did
    // outside the timed blocks, such as the warm-up, stays out.
    long serverCpuUs = 0;
    long serverSessions = 0;
    long serverEofTimeouts = 0;
    // Stays at -1 when the calls could not be counted; the report then shows a dash instead of a
    // number.
    double syscalls = -1;
    std::map<std::string, double> syscallsByName;

    double MedianWall() const { return Percentile(wallUs, 0.5); }
    // Lookups that took longer than libcurl's 200 ms stall less a margin.
    long Stalled() const {
        // The limit is in microseconds, so it stands for 150 ms. A lookup of 201,000 counts as
        // stalled, one of 900 does not.
        return std::count_if(wallUs.begin(), wallUs.end(), [](double w) { return w > 150000; });
    }
    // Divides by every attempt, failed ones included, because their CPU time is in the sum as
    // well. No attempts give 0 rather than a division by zero.
    double CpuPerLookup() const { return lookups ? cpuUs / static_cast<double>(lookups) : 0; }
    // The divisor is the number of sessions the server reported over the same snapshots, not the
    // client's own count of lookups.
    double ServerCpuPerLookup() const {
        return serverSessions
                   ? static_cast<double>(serverCpuUs) / static_cast<double>(serverSessions)
                   : 0;
    }
};

struct Row {
    std::string variant;
    LookupKind lookup;
    ClientKind client;
    Measured m;
};

// The server binary is looked for beside the running executable, so the current directory does not
// matter.
std::string ServerProgram() { return ExecutableDirectory() + "/tov_bench_server"; }

// One block of lookups: at most `count`, at most `seconds`.
void RunBlock(ClientKind client, LookupKind lookup, in_addr address, long count, double seconds,
              ServerProcess& server, Measured& m) {
    ServerCost before;
    ServerCost after;
    server.Snapshot(&before);
    // Read after the first snapshot, and read again before the second, so that the cost of asking
    // the server for its figures is not charged to the client.
    const double cpuStart = ProcessCpuUs();
    const double deadline = NowUs() + seconds * 1e6;
    long done = 0;
    // The clock is tested before a lookup, never during one. A lookup begun just before the
    // deadline is finished and counted, so a block can overrun by the length of that lookup.
    for (; done < count && NowUs() < deadline; ++done) {
        const double start = NowUs();
        // A failed lookup still leaves its duration in wallUs, which keeps the number of wall
        // times equal to m.lookups.
        if (!RunLookup(client, lookup, address)) ++m.failures;
        m.wallUs.push_back(NowUs() - start);
    }
    // Added, not assigned: the same Measured passes through here once per round.
    m.cpuUs += ProcessCpuUs() - cpuStart;
    m.lookups += done;
    // When the closing snapshot fails, this block adds nothing to the server totals, while the
    // client's figures for it remain.
    if (server.Snapshot(&after)) {
        m.serverCpuUs += after.cpuMicroseconds - before.cpuMicroseconds;
        m.serverSessions += after.sessions - before.sessions;
        m.serverEofTimeouts += after.eofTimeouts - before.eofTimeouts;
    }
}

// Builds the command line that strace runs: this same program in its client mode. The option names
// must match those RunClient parses, and the names from ClientName must be ones ParseClient
// accepts.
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

// Reads the number RunClient wrote and deletes the file, so that a later run which writes none
// can't be credited with an old count. A missing or unreadable number gives -1.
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
    // Mean, not median, because what is needed is the expected total time of a number of lookups,
    // stalls included. Without samples it falls back to 1 microsecond.
    const double mean = m.wallUs.empty() ? 1.0
                                         : std::accumulate(m.wallUs.begin(), m.wallUs.end(), 0.0) /
                                               static_cast<double>(m.wallUs.size());
    // Aims at about 1.5 seconds of extra lookups at the untraced speed, within 3 to 100. A mean of
    // 200 us gives 7500, cut to 100; a mean of 200,000 us gives 7; a mean of one second gives 1,
    // raised to 3.
    const long extra = std::clamp(static_cast<long>(1.5e6 / std::max(mean, 1.0)), 3L, 100L);
    // The short run is there to be subtracted: process start, library loading and shutdown occur
    // in both runs and cancel out, which leaves the calls of the extra lookups.
    const long base = 2;
    const std::string countFile = "/tmp/tov-bench-count-" + std::to_string(getpid());
    SyscallCounts shortRun;
    SyscallCounts longRun;
    // Leaving early at this or a later check keeps m.syscalls at -1 and the per-name map empty, so
    // a partial count never reaches the tables.
    if (!CountSyscalls(ClientCommand(client, lookup, address, base, countFile), &shortRun)) return;
    const long shortCount = ReadCount(countFile);
    if (!CountSyscalls(ClientCommand(client, lookup, address, base + extra, countFile), &longRun)) {
        return;
    }
    const long longCount = ReadCount(countFile);
    // The long run may have hit its time limit. Unless it completed more lookups than the short
    // one, the divisor below would be zero or negative.
    if (shortCount < 0 || longCount <= shortCount) return;
    // Uses the lookups really completed instead of `extra`. With 2 and 102 lookups and totals of
    // 1,500 and 6,500 calls, the result is 5,000 / 100 = 50 calls per lookup.
    const double done = static_cast<double>(longCount - shortCount);
    m.syscalls = static_cast<double>(TotalCalls(longRun) - TotalCalls(shortRun)) / done;
    for (const auto& [name, calls] : longRun) {
        // A call that appears only in the long run counts as zero in the short one.
        auto it = shortRun.find(name);
        const double diff =
            static_cast<double>(calls - (it == shortRun.end() ? 0 : it->second)) / done;
        // Smaller differences would print as 0.0 in a table with one decimal. The test also drops
        // names whose count fell between the runs.
        if (diff >= 0.05) m.syscallsByName[name] = diff;
    }
}

// CPUs of the client and of its server during the single-client measurements.
int g_clientCpu = -1;
// RunAll sets both through PickCpus before the first server is started. A negative client CPU
// makes Report leave out the sentence about pinning.
int g_serverCpu = -1;

// Runs one server variant through both lookup kinds and appends a row per client and kind. If the
// server does not start, no rows are added, and Report copes with their absence.
void MeasureVariant(const Settings& settings, const Variant& variant, std::vector<Row>& rows) {
    ServerProcess server(g_serverCpu);
    std::vector<std::string> args = {"--listen", variant.address + ":21", "--workers",
                                     "4",        "--max-seconds",         "900"};
    // The variant's own options follow the common ones on the same command line.
    args.insert(args.end(), variant.serverArgs.begin(), variant.serverArgs.end());
    if (!server.Start(ServerProgram(), args)) {
        (void)std::fprintf(stderr, "cannot start the benchmark server on %s\n",
                           variant.address.c_str());
        return;
    }
    const in_addr address = Address(variant.address.c_str());
    const int rounds = 5;
    for (LookupKind lookup : kLookups) {
        // Created anew for each lookup kind; within it, a client's entry gathers all its rounds.
        std::map<ClientKind, Measured> results;
        for (ClientKind client : kClients) {
            for (int i = 0; i < 10; ++i) RunLookup(client, lookup, address);  // warm-up
        }
        // Rounds in turn, so that drift of the machine touches every client alike.
        for (int round = 0; round < rounds; ++round) {
            for (size_t i = 0; i < 3; ++i) {
                // Each round starts one client further on: 0 1 2, then 1 2 0, then 2 0 1. No
                // client therefore keeps the first place, or the same predecessor at the start of
                // a round.
                const ClientKind client = kClients[(i + static_cast<size_t>(round)) % 3];
                // Both limits are split over the rounds. The full run's 3000 lookups in 3 s become
                // at most 600 in 0.6 s per block; the quick run's 500 in 1 s become 100 in 0.2 s.
                RunBlock(client, lookup, address, settings.lookups / rounds,
                         settings.seconds / rounds, server, results[client]);
            }
        }
        for (ClientKind client : kClients) {
            // Comes after the timed rounds for two reasons: it needs their wall times to size its
            // runs, and tracing would disturb any measurement made alongside it. The server must
            // still be running.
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

struct ScalePoint {
    // Never zero in a finished point; the report divides by it to get times per record.
    int records = 0;
    int listings = 0;
    double wallUs = 0;       // median per listing
    double cpuUs = 0;        // client CPU per listing
    double serverCpuUs = 0;  // server CPU per listing
    // Turns false if a single listing at this size failed or delivered a different number of
    // entries than requested.
    bool ok = true;
};

// Counts the entries and discards them, so the measured time is that of the listing and not of
// storing its results.
class CountingSink : public GroupEntrySink {
public:
    // Resetting here lets one sink serve all the listings, with the count afterwards belonging to
    // the latest one.
    void Begin() override { count = 0; }
    void Accept(const GroupEntry& /*entry*/) override { ++count; }
    long count = 0;
};

// Times group listings of three sizes against one server and returns one point per size, smallest
// first. An empty result means the server did not start; Report then omits the section.
std::vector<ScalePoint> MeasureScaling(const Settings& settings) {
    std::vector<ScalePoint> points;
    const char* host = "127.0.8.4";
    ServerProcess server(g_serverCpu);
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
    // Indexed in step with sizes, so both arrays must keep the same length and order.
    Tally tallies[3];
    CountingSink sink;
    for (int records : sizes) {
        // The number before the plus sign is the number of records the listing is expected to
        // deliver; the check in the timed loop compares the sink's count with it.
        RunGroupListing(target, (std::to_string(records) + "+0").c_str(), sink);  // warm-up
    }
    // Rounds in turn, each with about the same number of records per size,
    // so that drift of a shared machine touches every size alike.
    const int rounds = settings.quick ? 2 : 5;
    const double deadline = NowUs() + (settings.quick ? 6e6 : 30e6);
    // The first round runs regardless of the deadline, so every size has at least one listing and
    // the divisions below have a divisor above zero. The deadline is tested between rounds, not
    // inside one.
    for (int round = 0; round < rounds && (round < 1 || NowUs() < deadline); ++round) {
        for (size_t s = 0; s < 3; ++s) {
            const int records = sizes[s];
            const std::string name = std::to_string(records) + "+0";
            // Keeps the records per round about equal: 100, 10 and 1 listings in a full run. A
            // quick run gives 20 and 2, and 20000 / 100000 = 0 is raised to 1.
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
                // A successful result is not enough: a listing that came up short would look fast,
                // so the count must match too. Once false, the flag stays false for that size.
                if (result != TOV_RESULT_OK || sink.count != records) t.ok = false;
            }
            t.cpuUs += ProcessCpuUs() - cpuStart;
            if (server.Snapshot(&after)) {
                t.serverCpuUs +=
                    static_cast<double>(after.cpuMicroseconds - before.cpuMicroseconds);
            }
        }
    }
    // Turns the tallies into figures per listing: the wall time is a median, the two CPU times are
    // means, since CPU was read once per batch of listings.
    for (size_t s = 0; s < 3; ++s) {
        ScalePoint p;
        p.records = sizes[s];
        p.listings = static_cast<int>(tallies[s].walls.size());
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

struct Throughput {
    std::string server;
    // Report's heading names sixteen clients in fixed text, and the benchmark server is started
    // with as many workers, so a different number has to be changed there too.
    int clients = 16;
    long lookups = 0;
    long failures = 0;
    double seconds = 0;
    // Stays negative for a server whose CPU time was not sampled, and is then shown as a dash.
    double serverCpuPerLookup = -1;
};

// Lets all client threads look up the same entry until a shared deadline, then reports the totals.
// Pass null for bench when the server offers no snapshots; the CPU figure is then left out.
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
        // The threads capture the locals by reference, which holds only because they are joined
        // before this function leaves.
        threads.emplace_back([&] {
            // One buffer per thread, so that concurrent results do not overwrite each other.
            char address[32];
            // Bounded by time and by count.
            for (long n = 0; n < 1'000'000 && NowUs() < deadline; ++n) {
                if (LibraryGetAddress(host.c_str(), id, key, address) == TOV_RESULT_OK) {
                    // Relaxed order is enough for plain counters: the joins below make every
                    // increment visible before the totals are read.
                    lookups.fetch_add(1, std::memory_order_relaxed);
                } else {
                    failures.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Measured after the joins instead of taken from `seconds`, because lookups begun before the
    // deadline end after it and are in the totals.
    t.seconds = (NowUs() - start) / 1e6;
    t.lookups = lookups.load();
    t.failures = failures.load();
    if (bench && bench->Snapshot(&after) && t.lookups > 0) {
        // Failed lookups are in the divisor because the server's CPU total may include work on
        // them. The check above requires at least one success, so it can't be zero.
        t.serverCpuPerLookup = static_cast<double>(after.cpuMicroseconds - before.cpuMicroseconds) /
                               static_cast<double>(t.lookups + t.failures);
    }
    (void)std::fprintf(stderr, "  throughput %-28s %d clients: %.0f lookups/s (%ld failures)\n",
                       label.c_str(), t.clients, static_cast<double>(t.lookups) / t.seconds,
                       t.failures);
    return t;
}

std::vector<Throughput> MeasureAllThroughput(const Settings& settings) {
    std::vector<Throughput> results;
    const double seconds = settings.quick ? 1.0 : 3.0;
    {
        // Built without a CPU number, unlike the servers of the single-client measurements, so
        // that its workers are not tied to one CPU here.
        ServerProcess server;
        if (server.Start(ServerProgram(),
                         {"--listen", "127.0.8.5:21", "--workers", "16", "--max-seconds", "300"})) {
            results.push_back(MeasureThroughput("benchmark server (16 workers)", "127.0.8.5",
                                                kBenchId, kBenchKey, seconds, &server));
        }
    }
    // Without a path, or with one that is not executable, this part is skipped and the table has
    // one row fewer.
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

// ---- report ----------------------------------------------------------------

const Row* Find(const std::vector<Row>& rows, const std::string& variant, LookupKind lookup,
                ClientKind client) {
    // A null result is normal: it means the variant's server did not start. The pointer refers
    // into rows and is valid only while that vector is not changed.
    for (const Row& r : rows) {
        if (r.variant == variant && r.lookup == lookup && r.client == client) return &r;
    }
    return nullptr;
}

// Gives a dash when the divisor is zero or negative, or when a is negative, as with system calls
// that were not counted. 120 against 100 gives 1.20.
std::string Ratio(double a, double b) { return b > 0 && a >= 0 ? Format("%.2f", a / b) : "–"; }

// Only formats: nothing is measured here. The scaling and throughput sections disappear when their
// list is empty, so a run limited by --only still gives a readable document.
std::string Report(const Settings& settings, const std::vector<Variant>& variants,
                   const std::vector<Row>& rows, const std::vector<ScalePoint>& scale,
                   const std::vector<Throughput>& throughput) {
    std::string md;
    md += "# Benchmark results\n\n";
    md += "Machine: " + MachineLine() + ".  \n";
    if (g_clientCpu >= 0) {
        md += Format(
            "Single-client measurements: client on CPU %d, server on CPU %d; the "
            "throughput runs use every CPU.  \n",
            g_clientCpu, g_serverCpu);
    }
    // The text says five rounds in words; it has to follow the number of rounds in MeasureVariant.
    md += Format(
        "Loopback only. Per client and case at most %ld lookups in at most %.1f s, in "
        "five interleaved rounds. Wall time per lookup: median and 10th–90th "
        "percentile. CPU: the client process's user + system time per lookup. System "
        "calls: `strace -f -c`, the difference between two bounded runs. Server CPU: "
        "the benchmark server's own user + system time per lookup.\n\n",
        settings.lookups, settings.seconds);
    md += "Server variants:\n\n";
    for (const Variant& v : variants) {
        md += "- **" + v.name + "** (" + v.address + ":21";
        for (const auto& a : v.serverArgs) md += " " + a;
        md += ")\n";
    }
    md += "\n## Per lookup\n\n";
    md +=
        "| Server | Lookup | Client | Lookups | Wall median µs | Wall p10–p90 µs | CPU µs | "
        "Syscalls | Server CPU µs | Wall × minimal | CPU × minimal | CPU × libcurl | "
        "Syscalls × minimal | Note |\n";
    md += "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
    for (const Row& r : rows) {
        // The baselines come from the same server variant and lookup kind, so ratios never compare
        // across servers. The minimal client's own row is its own baseline.
        const Row* minimal = Find(rows, r.variant, r.lookup, ClientKind::Minimal);
        const Row* curl = Find(rows, r.variant, r.lookup, ClientKind::Curl);
        std::string note;
        if (r.client == ClientKind::Curl && r.m.Stalled() > 0) {
            note = Format("libcurl stalled about 200 ms after PASV in %ld of %ld lookups",
                          r.m.Stalled(), r.m.lookups);
        }
        if (r.m.serverEofTimeouts > 0) {
            note += (note.empty() ? "" : "; ") +
                    Format("server waited out %ld data connections", r.m.serverEofTimeouts);
        }
        if (r.m.failures > 0)
            note += (note.empty() ? "" : "; ") + Format("%ld FAILED", r.m.failures);
        // The strings made by Format and Ratio are temporaries that live until the end of this
        // whole statement, which is what makes passing their c_str() pointers valid.
        md += Format(
            "| %s | %s | %s | %ld | %.1f | %.1f–%.1f | %.1f | %s | %.1f | %s | %s | %s | "
            "%s | %s |\n",
            r.variant.c_str(), LookupName(r.lookup), ClientName(r.client), r.m.lookups,
            r.m.MedianWall(), Percentile(r.m.wallUs, 0.1), Percentile(r.m.wallUs, 0.9),
            r.m.CpuPerLookup(), r.m.syscalls >= 0 ? Format("%.1f", r.m.syscalls).c_str() : "–",
            r.m.ServerCpuPerLookup(),
            minimal ? Ratio(r.m.MedianWall(), minimal->m.MedianWall()).c_str() : "–",
            minimal ? Ratio(r.m.CpuPerLookup(), minimal->m.CpuPerLookup()).c_str() : "–",
            curl ? Ratio(r.m.CpuPerLookup(), curl->m.CpuPerLookup()).c_str() : "–",
            minimal ? Ratio(r.m.syscalls, minimal->m.syscalls).c_str() : "–", note.c_str());
    }

    md += "\n## Targets for `TOVGetAddress`\n\n";
    md +=
        "Where libcurl stalls on a 227 answered at once, its CPU figure includes the stall; "
        "the fair comparison with libcurl is the server that holds the 227 back.\n\n";
    md +=
        "| Server | CPU × minimal (≤ 1.15) | CPU × libcurl (≤ 0.40) | Wall × minimal (≤ 1.10) | "
        "Syscalls × minimal (≤ 1.25) |\n|---|---|---|---|---|\n";
    for (const Variant& v : variants) {
        const Row* lib = Find(rows, v.name, LookupKind::Address, ClientKind::Library);
        const Row* minimal = Find(rows, v.name, LookupKind::Address, ClientKind::Minimal);
        const Row* curl = Find(rows, v.name, LookupKind::Address, ClientKind::Curl);
        // A verdict needs all three clients; a variant without rows gets no line.
        if (!lib || !minimal || !curl) continue;
        // The verdict uses the unrounded ratio: 1.154 against a limit of 1.15 prints as 1.15 but
        // counts as missed. Figures that can't be compared give a dash and no verdict.
        auto cell = [](double a, double b, double limit) {
            if (!(a >= 0 && b > 0)) return std::string("–");
            const double r = a / b;
            return Format("%.2f %s", r, r <= limit ? "met" : "**missed**");
        };
        md += "| " + v.name + " | " + cell(lib->m.CpuPerLookup(), minimal->m.CpuPerLookup(), 1.15) +
              " | " + cell(lib->m.CpuPerLookup(), curl->m.CpuPerLookup(), 0.40) +
              (curl->m.Stalled() > 0 ? " (libcurl stalled)" : "") + " | " +
              cell(lib->m.MedianWall(), minimal->m.MedianWall(), 1.10) + " | " +
              cell(lib->m.syscalls, minimal->m.syscalls, 1.25) + " |\n";
    }

    // RunAll empties the list when lookups were not asked for, so variants[0] may be read only
    // behind this check.
    if (!variants.empty()) {
        md += "\n## System calls per lookup by name (`TOVGetAddress`, server " + variants[0].name +
              ")\n\n| System call | library | minimal | libcurl |\n|---|---:|---:|---:|\n";
        // Serves as a sorted set: the union of the names over all clients, so a call that only one
        // of them makes still gets a line. The mapped value has no meaning.
        std::map<std::string, int> names;
        for (ClientKind c : kClients) {
            if (const Row* r = Find(rows, variants[0].name, LookupKind::Address, c)) {
                for (const auto& [name, calls] : r->m.syscallsByName) names[name] = 1;
            }
        }
        for (const auto& [name, unused] : names) {
            md += "| " + name + " |";
            for (ClientKind c : kClients) {
                const Row* r = Find(rows, variants[0].name, LookupKind::Address, c);
                // Without a row there is no map to search, so the iterator is a default one. The
                // test of r below must stay first, because such an iterator may not be compared
                // with end().
                auto it =
                    r ? r->m.syscallsByName.find(name) : decltype(r->m.syscallsByName.end()){};
                md += (r && it != r->m.syscallsByName.end()) ? Format(" %.1f |", it->second)
                                                             : std::string(" – |");
            }
            md += "\n";
        }
    }

    if (!scale.empty()) {
        md +=
            "\n## Scaling of a group listing (library, `RunGroupListing` with a counting "
            "sink, server fast)\n\n";
        md +=
            "| Records | Listings | Wall median ms | Wall µs per record | vs 1,000 | Client CPU µs "
            "per record | Server CPU µs per record |\n|---:|---:|---:|---:|---:|---:|---:|\n";
        // The first point is the base, which relies on MeasureScaling returning the smallest size
        // first.
        const double base = scale[0].wallUs / scale[0].records;
        bool flat = true;
        for (const ScalePoint& p : scale) {
            const double perRecord = p.wallUs / p.records;
            const double vs = perRecord / base;
            // If 1,000 records take 2,500 us, the base is 2.5 us per record; 10,000 in 28,000 us
            // give 2.8, a ratio of 1.12, which is inside the band. One size outside it is enough
            // to miss the target.
            if (vs < 0.75 || vs > 1.25) flat = false;
            md += Format("| %d | %d | %.2f | %.3f | %.2f | %.3f | %.3f |%s\n", p.records,
                         p.listings, p.wallUs / 1000, perRecord, vs, p.cpuUs / p.records,
                         p.serverCpuUs / p.records, p.ok ? "" : " FAILED");
        }
        md += Format(
            "\nTime per record within ±25%% of the 1,000-record figure at every size: %s. "
            "Plot: `scaling.png`.\n",
            flat ? "met" : "**missed**");
    }

    if (!throughput.empty()) {
        md += "\n## Throughput, 16 clients at once (`TOVGetAddress` in 16 threads)\n\n";
        md +=
            "| Server | Lookups/s | Lookups | Failures | Seconds | Server CPU µs per lookup |\n"
            "|---|---:|---:|---:|---:|---:|\n";
        for (const Throughput& t : throughput) {
            md += Format(
                "| %s | %.0f | %ld | %ld | %.1f | %s |\n", t.server.c_str(),
                static_cast<double>(t.lookups) / t.seconds, t.lookups, t.failures, t.seconds,
                t.serverCpuPerLookup >= 0 ? Format("%.1f", t.serverCpuPerLookup).c_str() : "–");
        }
    }
    return md;
}

// Replaces an existing file. Failure to open is reported and the run goes on, so the results still
// reach standard output.
void WriteFile(const std::string& path, const std::string& text) {
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        (void)std::fputs(text.c_str(), f);
        (void)std::fclose(f);
    } else {
        (void)std::fprintf(stderr, "cannot write %s\n", path.c_str());
    }
}

// Sets up both client libraries before the first lookup and before any thread exists, then
// measures and finally writes both files. Returns 1 only when the set-up fails; failed lookups
// show up in the tables, not in the exit code.
int RunAll(const Settings& settings) {
    if (!CurlGlobalInit() || !LoadLibraryExports()) return 1;
    // Each variant has a loopback address of its own, so all can use port 21. The first entry is
    // also the one Report uses for the table of system calls by name.
    std::vector<Variant> variants = {
        {"fast", "127.0.8.1", {}},
        {"waits for client EOF", "127.0.8.2", {"--wait-eof", "--eof-wait-ms", "1000"}},
        {Format("227 held back %ld µs", settings.pasvDelayUs),
         "127.0.8.3",
         {"--pasv-delay-us", std::to_string(settings.pasvDelayUs)}},
    };
    auto wanted = [&](const char* part) { return settings.only.empty() || settings.only == part; };
    // One client and its server each on a CPU of its own, so that where the
    // scheduler happens to put them does not move the figures from run to run.
    PickCpus(&g_clientCpu, &g_serverCpu);
    // Threads and child processes inherit this setting, so it has to be lifted before the
    // throughput threads are created.
    PinToCpu(g_clientCpu);
    std::vector<Row> rows;
    if (wanted("lookups")) {
        for (const Variant& v : variants) {
            (void)std::fprintf(stderr, "server: %s\n", v.name.c_str());
            MeasureVariant(settings, v, rows);
        }
    } else {
        // Keeps the report from listing servers that were never measured.
        variants.clear();
    }
    std::vector<ScalePoint> scale;
    if (wanted("scaling")) {
        (void)std::fprintf(stderr, "scaling\n");
        scale = MeasureScaling(settings);
    }
    // Sixteen clients at once use the whole machine.
    PinToCpu(-1);
    std::vector<Throughput> throughput;
    if (wanted("throughput")) {
        (void)std::fprintf(stderr, "throughput\n");
        throughput = MeasureAllThroughput(settings);
    }

    std::string dat =
        "# records  wall_us_per_record  client_cpu_us_per_record  "
        "server_cpu_us_per_record\n";
    // The points hold times per listing; dividing by the number of records makes the sizes
    // comparable in one plot.
    for (const ScalePoint& p : scale) {
        dat += Format("%d %.4f %.4f %.4f\n", p.records, p.wallUs / p.records, p.cpuUs / p.records,
                      p.serverCpuUs / p.records);
    }
    WriteFile(settings.outDir + "/scaling.dat", dat);
    const std::string md = Report(settings, variants, rows, scale, throughput);
    WriteFile(settings.outDir + "/results.md", md);
    (void)std::fputs(md.c_str(), stdout);
    return 0;
}

// Returns 0 when every lookup succeeded, 1 when one failed or the set-up did, and 2 for a bad
// option or address. CountCalls runs this mode under strace, so it does little besides the
// lookups.
int RunClient(int argc, char** argv) {
    ClientKind client = ClientKind::Library;
    LookupKind lookup = LookupKind::Address;
    std::string server = "127.0.8.1";
    long count = 1;
    double maxSeconds = 60;
    std::string countFile;
    // Options come in pairs of name and value, starting after the program name and the mode.
    for (int i = 2; i + 1 < argc; i += 2) {
        const char* opt = argv[i];
        const char* value = argv[i + 1];
        // A known option whose value does not parse falls through the remaining tests to the error
        // message, as an unknown option does.
        if (std::strcmp(opt, "--client") == 0 && ParseClient(value, &client)) continue;
        if (std::strcmp(opt, "--lookup") == 0 && ParseLookup(value, &lookup)) continue;
        if (std::strcmp(opt, "--server") == 0) {
            server = value;
            continue;
        }
        if (std::strcmp(opt, "--count") == 0) {
            // Text that is not a number becomes 0, which means no lookups at all.
            count = std::clamp(std::atol(value), 0L, 100000L);
            continue;
        }
        if (std::strcmp(opt, "--max-seconds") == 0) {
            maxSeconds = std::clamp(std::atof(value), 0.1, 600.0);
            continue;
        }
        if (std::strcmp(opt, "--count-file") == 0) {
            countFile = value;
            continue;
        }
        (void)std::fprintf(stderr, "tov_bench client: bad option %s\n", opt);
        return 2;
    }
    if (!CurlGlobalInit() || !LoadLibraryExports()) return 1;
    const in_addr address = Address(server.c_str());
    if ((ntohl(address.s_addr) >> 24) != 127) {
        (void)std::fprintf(stderr, "tov_bench client: loopback addresses only\n");
        return 2;
    }
    long failures = 0;
    long done = 0;
    const double deadline = NowUs() + maxSeconds * 1e6;
    for (; done < count && NowUs() < deadline; ++done) {
        if (!RunLookup(client, lookup, address)) ++failures;
    }
    // The file carries the lookups really done, which can be fewer than asked for when time ran
    // out; CountCalls divides by these numbers.
    if (!countFile.empty()) {
        if (FILE* f = std::fopen(countFile.c_str(), "w")) {
            (void)std::fprintf(f, "%ld\n", done);
            (void)std::fclose(f);
        }
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tov::bench

// Chooses the mode by the first argument. A missing or unknown mode prints the usage and returns
// 2, the same code as a bad option.
int main(int argc, char** argv) {
    using namespace tov::bench;
    if (argc >= 2 && std::strcmp(argv[1], "client") == 0) return RunClient(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "run") == 0) {
        Settings settings;
        for (int i = 2; i < argc; ++i) {
            const char* opt = argv[i];
            // Null when the option is the last argument. The `&& value` tests below then fail, so
            // an option lacking its value is reported as bad.
            const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
            if (std::strcmp(opt, "--quick") == 0) {
                // Shrinks the lookup limits here; the flag itself tells the scaling and throughput
                // parts to shorten their runs too.
                settings.quick = true;
                settings.lookups = 500;
                settings.seconds = 1.0;
            } else if (std::strcmp(opt, "--out") == 0 && value) {
                settings.outDir = value;
                // Steps over the value just used, so the loop does not take it for the next
                // option.
                ++i;
            } else if (std::strcmp(opt, "--only") == 0 && value) {
                settings.only = value;
                ++i;
            } else if (std::strcmp(opt, "--tovdird") == 0 && value) {
                settings.tovdird = value;
                ++i;
            } else if (std::strcmp(opt, "--pasv-delay-us") == 0 && value) {
                settings.pasvDelayUs = std::clamp(std::atol(value), 0L, 1'000'000L);
                ++i;
            } else {
                (void)std::fprintf(stderr, "tov_bench run: bad option %s\n", opt);
                return 2;
            }
        }
        return RunAll(settings);
    }
    (void)std::fprintf(
        stderr,
        "usage: tov_bench run [--out DIR] [--quick] [--tovdird PATH] [--pasv-delay-us N]\n"
        "                     [--only lookups|scaling|throughput]\n"
        "       tov_bench client --client library|minimal|libcurl --lookup address|group\n"
        "                        --server ADDR --count N\n");
    return 2;
}
