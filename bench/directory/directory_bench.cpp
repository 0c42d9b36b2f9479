// tov_directory_bench: tovdird over a generated directory of N records
// (directory_csv.h) on SQLite and, given a database, on PostgreSQL: how long
// `tovdird records import` takes, how large the database becomes, how many
// address lookups per second 16 clients get and the server's CPU time per
// lookup (PostgreSQL's own beside it), then the same while `tovdird records
// update` edits records in a loop, with the time of each edit. Every lookup
// is checked against the address its record holds.
//
//   tov_directory_bench [--records N] [--clients C] [--seconds S]
//                       [--postgres URI] [--sqlite-only] [--out FILE]
//                       [--server-cpus LIST] [--work DIR] [--tovdird PATH] [--keep]
//                       [--postgres-pid PID]
//   tov_directory_bench --records N --write-csv FILE
//   tov_directory_bench --records N --load HOST:PORT[,HOST:PORT...] [--clients C]
//                       [--seconds S] [--watch PID[,PID...]]... [--postgres-pid PID]
//
// --server-cpus runs tovdird under `taskset -c LIST`; run the benchmark
// itself under taskset for the clients' CPUs, and the PostgreSQL server on
// CPUs of its own. The quickest run: --records 2000 --seconds 1 --sqlite-only.
// PostgreSQL's CPU time is that of every process named postgres, or with
// --postgres-pid that of this postmaster and its backends only.
//
// --write-csv only writes the directory of N records, for servers that a
// script starts itself. --load then only runs the clients, against servers
// already serving that directory: client c asks the c-th address of the
// list (round the list again when there are more clients), and one line
// gives lookups per second, failed and wrong lookups, the CPU time per
// lookup of each --watch group of processes and, given --postgres-pid,
// PostgreSQL's, in µs.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "bench/directory/directory_csv.h"
#include "bench/support/process_probe.h"
#include "bench/support/server_process.h"
#include "lookup/login_settings.h"
#include "lookup/lookup_runner.h"

namespace tov::bench {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Options {
    size_t records = 10'000;
    int clients = 16;
    double seconds = 10;
    std::string postgres;
    bool sqliteOnly = false;
    bool keep = false;  // the CSV and the SQLite file, for a look afterwards
    std::string out;
    std::string serverCpus;
    std::string work = "/tmp";
    std::string tovdird;
    std::string writeCsv;
    std::vector<std::pair<std::string, int>> load;  // host, port
    std::vector<std::vector<pid_t>> watch;
    pid_t postgresPid = -1;
};

// Starts `args` as a child that dies with this process; its id, or -1.
pid_t Spawn(const std::vector<std::string>& args, bool quiet) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (quiet) {
        const int null = open("/dev/null", O_WRONLY);
        (void)dup2(null, STDOUT_FILENO);
        (void)dup2(null, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

int Wait(pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a command to its end: its exit status and how long it took.
int RunTimed(const std::vector<std::string>& args, double& seconds) {
    const auto start = Clock::now();
    const int status = Wait(Spawn(args, true));
    seconds = Seconds(Clock::now() - start);
    return status;
}

bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// CPU time of every process named postgres, in microseconds; given a
// postmaster's id, of that postmaster (with the children it has reaped) and
// its children only, so that another cluster on the machine is not counted.
long PostgresCpu(pid_t postmaster = -1) {
    long total = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    const long tick = sysconf(_SC_CLK_TCK);
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t open = text.find('(');
        const size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos ||
            text.compare(open + 1, close - open - 1, "postgres") != 0) {
            continue;
        }
        // Fields after the name: state is field 3, ppid 4; utime 14 and
        // stime 15, cutime 16 and cstime 17.
        std::vector<std::string> fields;
        size_t at = close + 2;
        while (at < text.size() && fields.size() < 15) {
            const size_t next = text.find(' ', at);
            fields.push_back(text.substr(at, next - at));
            at = next == std::string::npos ? text.size() : next + 1;
        }
        if (fields.size() < 15) continue;
        long ticks = std::stol(fields[11]) + std::stol(fields[12]);
        if (postmaster > 0) {
            const pid_t pid = static_cast<pid_t>(std::stol(entry->d_name));
            if (pid == postmaster) {
                ticks += std::stol(fields[13]) + std::stol(fields[14]);
            } else if (static_cast<pid_t>(std::stol(fields[1])) != postmaster) {
                continue;
            }
        }
        total += ticks * 1'000'000 / tick;
    }
    closedir(proc);
    return total;
}

struct Load {
    long lookups = 0;
    long failed = 0;
    long wrong = 0;
    double seconds = 0;
    long serverCpu = 0;         // microseconds
    long postgresCpu = 0;       // microseconds
    std::vector<double> edits;  // seconds each
};

// `clients` threads look up random records for `seconds`, client c asking
// targets[c % size]; with `edit`, a thread meanwhile updates random records
// through `tovdird records`. CPU time is of `server` (when > 0) and of
// PostgreSQL.
Load RunLoad(const Options& o, const std::vector<std::pair<std::string, int>>& targets,
             pid_t server, const std::string& location, bool edit) {
    Load load;
    std::atomic<long> lookups{0};
    std::atomic<long> failed{0};
    std::atomic<long> wrong{0};
    std::atomic<bool> stop{false};
    ProcessUsage before{};
    if (server > 0) (void)ReadProcessUsage(server, &before);
    const long postgresBefore = PostgresCpu(o.postgresPid);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < o.clients; ++c) {
        threads.emplace_back([&, c] {
            uint64_t x = 0x2545F4914F6CDD1DULL * static_cast<uint64_t>(c + 1);
            const auto& [host, port] = targets[static_cast<size_t>(c) % targets.size()];
            const LookupTarget target{host.c_str(), port, kDefaultLoginUser, kDefaultLoginPassword};
            while (!stop) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                const size_t i = x % o.records;
                char address[32] = {};
                const int result =
                    RunAddressLookup(target, RecordId(i).c_str(), RecordKey(i).c_str(), address);
                if (result != TOV_RESULT_OK) {
                    ++failed;
                } else if (RecordAddress(i) != address) {
                    ++wrong;
                }
                ++lookups;
            }
        });
    }
    if (edit) {
        threads.emplace_back([&] {
            for (size_t n = 0; !stop; ++n) {
                const size_t i = (n * 7919) % o.records;
                double took = 0;
                // Every other edit moves the record to another listing.
                const std::string set = n % 2 == 0 ? "text256=edited " + std::to_string(n)
                                                   : "name=moved-" + std::to_string(n % 97);
                if (RunTimed({o.tovdird, "records", "update", "--db", location,
                              "id24=" + RecordId(i), "--set", set},
                             took) == 0) {
                    load.edits.push_back(took);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    stop = true;
    for (std::thread& t : threads) t.join();
    load.seconds = Seconds(Clock::now() - start);
    ProcessUsage after{};
    if (server > 0) (void)ReadProcessUsage(server, &after);
    load.lookups = lookups;
    load.failed = failed;
    load.wrong = wrong;
    load.serverCpu = after.cpuMicroseconds - before.cpuMicroseconds;
    load.postgresCpu = PostgresCpu(o.postgresPid) - postgresBefore;
    return load;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long long FileBytes(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// The PostgreSQL location of a fresh schema of its own.
std::string FreshSchema(const std::string& uri, std::string& schema) {
    schema = "tov_bench_" + std::to_string(getpid());
    pqxx::connection connection(uri);
    pqxx::nontransaction tx(connection);
    tx.exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    tx.exec("CREATE SCHEMA " + schema);
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           schema;
}

long long SchemaBytes(const std::string& uri, const std::string& schema) {
    pqxx::connection connection(uri);
    pqxx::nontransaction tx(connection);
    tx.exec("CHECKPOINT");
    return tx
        .exec1(
            "SELECT COALESCE(sum(pg_total_relation_size(c.oid)), 0) FROM pg_class AS c JOIN "
            "pg_namespace AS n ON n.oid = c.relnamespace WHERE n.nspname = " +
            tx.quote(schema) + " AND c.relkind IN ('r', 't', 'm')")[0]
        .as<long long>();
}

struct Result {
    std::string store;
    double importSeconds = 0;
    long long bytes = 0;
    Load quiet;
    Load edited;
    std::vector<double> edits;  // alone, seconds
};

std::string Row(const Result& r, size_t records, size_t csvBytes) {
    char line[512];
    const auto perLookup = [](long cpu, long lookups) {
        return lookups > 0 ? static_cast<double>(cpu) / static_cast<double>(lookups) : 0.0;
    };
    (void)std::snprintf(
        line, sizeof line,
        "| %s | %zu | %.1f s | %.1f MB (%.2f× CSV) | %.0f | %.0f µs (+%.0f µs database) | "
        "%.0f (%ld failed, %ld wrong) | %.0f ms alone, %.0f ms beside clients |\n",
        r.store.c_str(), records, r.importSeconds, static_cast<double>(r.bytes) / 1e6,
        static_cast<double>(r.bytes) / static_cast<double>(csvBytes),
        static_cast<double>(r.quiet.lookups) / r.quiet.seconds,
        perLookup(r.quiet.serverCpu, r.quiet.lookups),
        perLookup(r.quiet.postgresCpu, r.quiet.lookups),
        static_cast<double>(r.edited.lookups) / r.edited.seconds, r.quiet.failed + r.edited.failed,
        r.quiet.wrong + r.edited.wrong, Median(r.edits) * 1000, Median(r.edited.edits) * 1000);
    return line;
}

bool Measure(const Options& o, const std::string& store, const std::string& location,
             const std::string& csv, int port, Result& r) {
    r.store = store;
    if (RunTimed({o.tovdird, "records", "import", "--db", location, "--create", csv},
                 r.importSeconds) != 0) {
        (void)std::fprintf(stderr, "the import into %s failed\n", store.c_str());
        return false;
    }
    for (int n = 0; n < 5; ++n) {
        double took = 0;
        if (RunTimed({o.tovdird, "records", "update", "--db", location,
                      "id24=" + RecordId((n * 104729) % o.records), "--set", "text16a=alone"},
                     took) == 0) {
            r.edits.push_back(took);
        }
    }
    std::vector<std::string> args;
    if (!o.serverCpus.empty()) args = {"taskset", "-c", o.serverCpus};
    args.insert(args.end(), {o.tovdird, "--db", location, "--listen",
                             "127.0.0.1:" + std::to_string(port), "--max-clients", "1000"});
    const pid_t server = Spawn(args, true);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        up = Accepts(port);
    }
    if (!up) {
        (void)std::fprintf(stderr, "tovdird on %s did not start\n", store.c_str());
        kill(server, SIGKILL);
        Wait(server);
        return false;
    }
    // taskset execs tovdird in its own process: the same id.
    const std::vector<std::pair<std::string, int>> targets{{"127.0.0.1", port}};
    r.quiet = RunLoad(o, targets, server, location, false);
    r.edited = RunLoad(o, targets, server, location, true);
    kill(server, SIGTERM);
    Wait(server);
    return true;
}

// "a,b,c" as its items, empty ones left out.
std::vector<std::string> SplitList(const std::string& list) {
    std::vector<std::string> items;
    size_t at = 0;
    while (at <= list.size()) {
        const size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) items.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return items;
}

long CpuOf(const std::vector<pid_t>& pids) {
    long total = 0;
    for (const pid_t pid : pids) {
        ProcessUsage usage{};
        if (ReadProcessUsage(pid, &usage)) total += usage.cpuMicroseconds;
    }
    return total;
}

// The --load mode: clients only, against servers a script started.
int LoadOnly(const Options& o) {
    std::vector<long> before;
    for (const auto& pids : o.watch) before.push_back(CpuOf(pids));
    const Load load = RunLoad(o, o.load, -1, "", false);
    const double lookups = static_cast<double>(std::max(load.lookups, 1L));
    std::string line =
        std::to_string(std::lround(static_cast<double>(load.lookups) / load.seconds)) + " " +
        std::to_string(load.failed) + " " + std::to_string(load.wrong);
    for (size_t w = 0; w < o.watch.size(); ++w) {
        const double cpu = static_cast<double>(CpuOf(o.watch[w]) - before[w]);
        line += " " + std::to_string(std::lround(cpu / lookups));
    }
    if (o.postgresPid > 0) {
        line += " " + std::to_string(std::lround(static_cast<double>(load.postgresCpu) / lookups));
    }
    std::puts(line.c_str());
    return load.failed == 0 && load.wrong == 0 ? 0 : 1;
}

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--sqlite-only") {
            o.sqliteOnly = true;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--records" && hasValue) {
            o.records = std::stoul(argv[++i]);
        } else if (a == "--clients" && hasValue) {
            o.clients = std::stoi(argv[++i]);
        } else if (a == "--seconds" && hasValue) {
            o.seconds = std::stod(argv[++i]);
        } else if (a == "--postgres" && hasValue) {
            o.postgres = argv[++i];
        } else if (a == "--out" && hasValue) {
            o.out = argv[++i];
        } else if (a == "--server-cpus" && hasValue) {
            o.serverCpus = argv[++i];
        } else if (a == "--work" && hasValue) {
            o.work = argv[++i];
        } else if (a == "--tovdird" && hasValue) {
            o.tovdird = argv[++i];
        } else if (a == "--write-csv" && hasValue) {
            o.writeCsv = argv[++i];
        } else if (a == "--load" && hasValue) {
            for (const std::string& item : SplitList(argv[++i])) {
                const size_t colon = item.rfind(':');
                if (colon == std::string::npos) return false;
                o.load.emplace_back(item.substr(0, colon), std::stoi(item.substr(colon + 1)));
            }
        } else if (a == "--watch" && hasValue) {
            std::vector<pid_t> pids;
            for (const std::string& item : SplitList(argv[++i])) {
                pids.push_back(static_cast<pid_t>(std::stol(item)));
            }
            o.watch.push_back(pids);
        } else if (a == "--postgres-pid" && hasValue) {
            o.postgresPid = static_cast<pid_t>(std::stol(argv[++i]));
        } else {
            (void)std::fprintf(stderr, "unknown option %s (see the head of directory_bench.cpp)\n",
                               a.c_str());
            return false;
        }
    }
    if (o.tovdird.empty()) o.tovdird = ExecutableDirectory() + "/../server/tovdird";
    return o.records > 0 && o.clients > 0 && o.seconds > 0;
}

int Main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) return 64;
    (void)std::signal(SIGPIPE, SIG_IGN);
    if (!o.writeCsv.empty()) {
        size_t bytes = 0;
        if (WriteDirectoryCsv(o.writeCsv, o.records, bytes)) return 0;
        (void)std::fprintf(stderr, "cannot write %s\n", o.writeCsv.c_str());
        return 1;
    }
    if (!o.load.empty()) return LoadOnly(o);
    const std::string base = o.work + "/tov-directory-bench-" + std::to_string(getpid());
    const std::string csv = base + ".csv";
    size_t csvBytes = 0;
    if (!WriteDirectoryCsv(csv, o.records, csvBytes)) {
        (void)std::fprintf(stderr, "cannot write %s\n", csv.c_str());
        return 1;
    }
    std::string report =
        "| store | records | import | database | lookups/s | server CPU per lookup | lookups/s "
        "while editing | records update |\n|---|---|---|---|---|---|---|---|\n";
    bool ok = true;
    {
        const std::string db = base + ".sqlite";
        Result r;
        ok = Measure(o, "SQLite", db, csv, 22100, r) && ok;
        r.bytes = FileBytes(db) + FileBytes(db + "-wal");
        report += Row(r, o.records, csvBytes);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            if (!o.keep) (void)std::remove((db + suffix).c_str());
        }
    }
    if (!o.sqliteOnly && !o.postgres.empty()) {
        std::string schema;
        const std::string location = FreshSchema(o.postgres, schema);
        Result r;
        ok = Measure(o, "PostgreSQL", location, csv, 22101, r) && ok;
        r.bytes = SchemaBytes(o.postgres, schema);
        report += Row(r, o.records, csvBytes);
        pqxx::connection connection(o.postgres);
        pqxx::nontransaction(connection).exec("DROP SCHEMA " + schema + " CASCADE");
    }
    if (!o.keep) (void)std::remove(csv.c_str());
    char csvLine[128];
    (void)std::snprintf(csvLine, sizeof csvLine,
                        "\nCSV: %zu bytes, %.0f bytes a record; %d clients, %.0f s each phase.\n",
                        csvBytes, static_cast<double>(csvBytes) / static_cast<double>(o.records),
                        o.clients, o.seconds);
    report += csvLine;
    std::fputs(report.c_str(), stdout);
    if (!o.out.empty()) std::ofstream(o.out, std::ios::app) << report;
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace tov::bench

int main(int argc, char** argv) { return tov::bench::Main(argc, argv); }
