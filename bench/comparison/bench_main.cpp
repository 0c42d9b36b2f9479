// tov_bench: the library side by side with a minimal plain-socket client and
// with libcurl, against the benchmark server on loopback, in one run.
//
//   tov_bench run [--out DIR] [--quick] [--tovdird PATH]
//                 [--only lookups|scaling|throughput|delayed|load]
//       every measurement; prints the tables and writes DIR/results.md,
//       DIR/scaling.dat and DIR/delayed.dat (for the plots)
//   tov_bench client --client library|minimal|libcurl --lookup address|group
//                    --server ADDR --count N [--max-seconds S] [--count-file PATH]
//       N lookups and nothing else: what strace counts
//
// Every loop is bounded in count and in time, every server it starts stops
// by itself, and only loopback addresses are used.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "bench/clients/curl_client.h"
#include "bench/comparison/bench_measure.h"
#include "bench/comparison/bench_options.h"
#include "bench/comparison/bench_report.h"
#include "bench/comparison/delayed_link.h"
#include "bench/comparison/load_cost.h"
#include "bench/support/report_text.h"
#include "bench/support/server_process.h"

namespace tov::bench {
namespace {

int RunAll(const Settings& settings) {
    if (!CurlGlobalInit() || !LoadLibraryExports()) return 1;
    Results results;
    if (settings.Wants("lookups")) {
        results.variants = {
            {"fast", "127.0.8.1", {}},
            {"waits for client EOF", "127.0.8.2", {"--wait-eof", "--eof-wait-ms", "1000"}},
            {Format("227 held back %ld µs", settings.pasvDelayUs),
             "127.0.8.3",
             {"--pasv-delay-us", std::to_string(settings.pasvDelayUs)}},
        };
    }
    // One client and its server each on a CPU of its own, so that where the
    // scheduler happens to put them does not move the figures from run to run.
    PickCpus(&results.cpus.client, &results.cpus.server);
    PinToCpu(results.cpus.client);
    for (const Variant& v : results.variants) {
        (void)std::fprintf(stderr, "server: %s\n", v.name.c_str());
        MeasureVariant(settings, v, results.cpus, results.rows);
    }
    if (settings.Wants("scaling")) {
        (void)std::fprintf(stderr, "scaling\n");
        results.scale = MeasureScaling(settings, results.cpus);
    }
    if (settings.Wants("load")) {
        (void)std::fprintf(stderr, "loading into a C host\n");
        results.load = MeasureLoadCost(settings);
    }
    // The proxy's threads and sixteen clients at once use the whole machine.
    PinToCpu(-1);
    if (settings.Wants("delayed")) {
        (void)std::fprintf(stderr, "delayed link\n");
        results.delayed = MeasureDelayedLink(settings);
    }
    if (settings.Wants("throughput")) {
        (void)std::fprintf(stderr, "throughput\n");
        results.throughput = MeasureAllThroughput(settings);
    }

    WriteFile(settings.outDir + "/scaling.dat", ScalingData(results.scale));
    WriteFile(settings.outDir + "/delayed.dat", DelayedData(results.delayed));
    const std::string md = Report(settings, results);
    WriteFile(settings.outDir + "/results.md", md);
    (void)std::fputs(md.c_str(), stdout);
    return 0;
}

int RunClient(const ClientOptions& options) {
    if (!CurlGlobalInit() || !LoadLibraryExports()) return 1;
    const in_addr address = Address(options.server.c_str());
    if ((ntohl(address.s_addr) >> 24) != 127) {
        (void)std::fprintf(stderr, "tov_bench client: loopback addresses only\n");
        return 2;
    }
    long failures = 0;
    long done = 0;
    const double deadline = NowUs() + options.maxSeconds * 1e6;
    for (; done < options.count && NowUs() < deadline; ++done) {
        if (!RunLookup(options.client, options.lookup, address)) ++failures;
    }
    if (!options.countFile.empty()) {
        if (FILE* f = std::fopen(options.countFile.c_str(), "w")) {
            (void)std::fprintf(f, "%ld\n", done);
            (void)std::fclose(f);
        }
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tov::bench

int main(int argc, char** argv) {
    using namespace tov::bench;
    if (argc >= 2 && std::strcmp(argv[1], "client") == 0) {
        ClientOptions options;
        if (!ParseClientOptions(argc, argv, 2, &options)) return 2;
        return RunClient(options);
    }
    if (argc >= 2 && std::strcmp(argv[1], "run") == 0) {
        Settings settings;
        if (!ParseRunOptions(argc, argv, 2, &settings)) return 2;
        return RunAll(settings);
    }
    PrintUsage();
    return 2;
}
