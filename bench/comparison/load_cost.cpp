/*
 * Measures the cost of loading a library by starting a small C host process again and again, so
 * that each load happens in a fresh process. The host prints four numbers, which RunHost reads
 * through a pipe, while the parent times the whole process itself. MeasureLoadCost repeats this
 * for no library and for two builds of the library, and keeps the medians. The row without a
 * library is the floor against which the process time and peak memory of the others can be read.
 */
#include "bench/comparison/load_cost.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bench/comparison/bench_measure.h"
#include "bench/support/server_process.h"

namespace tov::bench {
namespace {

// The figures count only when ok is true; a failed run may leave them zero or partly filled.
struct HostRun {
    bool ok = false;
    double loadUs = 0;
    double processUs = 0;
    long addedKb = 0;
    long maxRssKb = 0;
};

// One run of the C host, its output read through a pipe.
HostRun RunHost(const std::string& host, const std::string& library) {
    HostRun run;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, and the child drops the read
    // end, which only the parent uses.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv = {const_cast<char*>(host.c_str())};
    if (!library.empty()) argv.push_back(const_cast<char*>(library.c_str()));
    argv.push_back(nullptr);
    const double start = NowUs();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write end before reading: while it is open, read never reports the
    // end of the output and the loop would block.
    close(pipeFds[1]);
    char text[128] = {};
    size_t used = 0;
    // The output may arrive in pieces, so it is gathered until the end of the pipe. At most 127 of
    // the 128 bytes are filled, which leaves the zero terminator sscanf needs.
    for (ssize_t n; spawned == 0 && used + 1 < sizeof text &&
                    (n = read(pipeFds[0], text + used, sizeof text - 1 - used)) > 0;) {
        used += static_cast<size_t>(n);
    }
    close(pipeFds[0]);
    // Without a child there is nothing to wait for, and both pipe ends are closed by now.
    if (spawned != 0) return run;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return run;
    // Taken after the child is reaped, so it covers the spawn, the load and the exit.
    run.processUs = NowUs() - start;
    long before = 0;
    long after = 0;
    // The peak as the host itself reads it: the figure of wait4 would count
    // the memory of this process, which the spawned child shares until exec.
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
             std::sscanf(text, "%lf %ld %ld %ld", &run.loadUs, &before, &after, &run.maxRssKb) == 4;
    // Resident memory after the load less that before it: 1800 and 2300 give 500.
    run.addedKb = after - before;
    return run;
}

// Picks the bracketed names from the NEEDED lines of readelf, so a line ending in [libc.so.6] adds
// "libc.so.6". The result is empty if readelf cannot be run or lists none.
std::string NeededLibraries(const std::string& library) {
    if (library.empty()) return "–";
    std::string needed;
    const std::string command = "readelf -d '" + library + "' 2>/dev/null";
    if (FILE* p = popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p) != nullptr) {
            // Each search depends on the one before and passes a null on, so the single test of
            // the last pointer covers all three.
            const char* open = std::strstr(line, "(NEEDED)");
            const char* name = open ? std::strchr(open, '[') : nullptr;
            const char* close = name ? std::strchr(name, ']') : nullptr;
            if (close == nullptr) continue;
            if (!needed.empty()) needed += ", ";
            needed.append(name + 1, close);
        }
        (void)pclose(p);
    }
    return needed;
}

}  // namespace

std::vector<LoadCost> MeasureLoadCost(const Settings& settings) {
    const std::string host = ExecutableDirectory() + "/tov_c_host";
    const struct {
        const char* label;
        std::string path;
    } libraries[] = {
        {"nothing (the host alone)", ""},
        {"library with the shared C++ runtime (before)", TOV_BENCH_SHARED_RUNTIME_LIBRARY_PATH},
        {"library as built (after)", TOV_BENCH_LIBRARY_PATH},
    };
    // Odd counts give the median a middle run when none fails.
    const int runs = settings.quick ? 5 : 101;
    std::vector<LoadCost> costs;
    for (const auto& library : libraries) {
        LoadCost cost;
        cost.library = library.label;
        cost.needed = NeededLibraries(library.path);
        std::vector<double> load;
        std::vector<double> process;
        std::vector<double> added;
        std::vector<double> rss;
        (void)RunHost(host, library.path);  // warm-up: the files in the page cache
        for (int i = 0; i < runs; ++i) {
            const HostRun run = RunHost(host, library.path);
            if (!run.ok) {
                ++cost.failures;
                // A failed run adds to none of the four samples, while cost.runs still counts it
                // as attempted.
                continue;
            }
            load.push_back(run.loadUs);
            process.push_back(run.processUs);
            added.push_back(static_cast<double>(run.addedKb));
            rss.push_back(static_cast<double>(run.maxRssKb));
        }
        cost.runs = runs;
        // Each median is taken on its own, so the four figures of a row may come from different
        // runs.
        cost.loadUs = Percentile(load, 0.5);
        cost.processUs = Percentile(process, 0.5);
        cost.addedKb = Percentile(added, 0.5);
        cost.maxRssKb = Percentile(rss, 0.5);
        (void)std::fprintf(
            stderr, "  load %-46s load %7.1f us  process %7.1f us  +%6.0f kB  peak %6.0f kB%s\n",
            cost.library.c_str(), cost.loadUs, cost.processUs, cost.addedKb, cost.maxRssKb,
            cost.failures ? "  FAILURES" : "");
        costs.push_back(cost);
    }
    return costs;
}

}  // namespace tov::bench
