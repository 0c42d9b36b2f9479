// What TLS costs a lookup and a listing: plain FTP and FTPS from the library
// (default and pipelined) and from libcurl, one after another against the
// same tovdird (--tls-optional, so that plain and TLS clients meet the same
// server). Per operation: the median wall time on loopback, the client's and
// the server's CPU time, and the round trips, counted as the wall time over
// a link of a known round-trip time (the benchmarks' delaying proxy) divided
// by that time. Under TLS the proxy cannot read the 227 replies to send the
// data connections through itself; both clients connect to the control
// connection's address with the 227's port, so a proxy on each port of the
// server's passive range carries them.
//   tov_tls_bench [--quick] [--out FILE]
// Run as root in a network namespace of its own (scripts/bench/tls-bench.sh).
#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DllTovFtpCtrl.h"
#include "bench/clients/curl_client.h"
#include "bench/comparison/delay_proxy.h"
#include "bench/support/monotonic_clock.h"
#include "bench/support/process_probe.h"
#include "bench/support/server_process.h"
#include "lookup/lookup_runner.h"
#include "server/tls/tls_demo_certificate.h"
#include "session/tls_pin.h"
#include "session/tls_settings.h"

namespace tov::bench {
namespace {

constexpr const char* kAddress = "127.0.8.60";
constexpr const char* kDelayedAddress = "127.0.8.61";
constexpr uint16_t kPort = 2160;
constexpr uint16_t kFirstDataPort = 40100;
constexpr uint16_t kDataPorts = 8;
constexpr double kRoundTripMs = 20.0;
constexpr const char* kId = "gw-01";
constexpr const char* kKey = "alpha";
constexpr const char* kGroup = "lab";  // 45 + 3 records in the demo directory
constexpr int kGroupSize = 48;

enum class Kind { Library, Curl };
enum class Operation { Lookup, Listing };

struct Client {
    const char* name;
    Kind kind;
    bool tls;
    bool pipelining;
};

const Client kClients[] = {
    {"library, plain", Kind::Library, false, false},
    {"library, plain, pipelined", Kind::Library, false, true},
    {"library, FTPS", Kind::Library, true, false},
    {"library, FTPS, pipelined", Kind::Library, true, true},
    {"libcurl, FTPS", Kind::Curl, true, false},
};

class CountingSink : public GroupEntrySink {
public:
    void Begin() override { count = 0; }
    void Accept(const GroupEntry& /*entry*/) override { ++count; }
    int count = 0;
};

void CountEntry(const GroupEntry& /*entry*/, void* context) { ++*static_cast<int*>(context); }

long CpuMicroseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1'000'000L + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_sec * 1'000'000L + usage.ru_stime.tv_usec;
}

// One operation of `client` against server:kPort; true when it gave the
// expected answer.
bool RunOnce(const Client& client, Operation operation, const char* server,
             const TlsSettings& tls) {
    if (client.kind == Kind::Library) {
        const LookupTarget target{
            server, kPort, "aa", "zq", client.pipelining, client.tls ? &tls : nullptr};
        if (operation == Operation::Lookup) {
            char address[25] = {};
            return RunAddressLookup(target, kId, kKey, address) == TOV_RESULT_OK;
        }
        CountingSink sink;
        return RunGroupListing(target, kGroup, sink) == TOV_RESULT_OK && sink.count == kGroupSize;
    }
    PlainTarget target{};
    inet_pton(AF_INET, server, &target.address);
    target.port = kPort;
    target.user = "aa";
    target.password = "zq";
    if (operation == Operation::Lookup) {
        char address[25] = {};
        return CurlAddressLookup(target, kId, kKey, address) == TOV_RESULT_OK;
    }
    int count = 0;
    return CurlGroupListing(target, kGroup, CountEntry, &count) == TOV_RESULT_OK &&
           count == kGroupSize;
}

struct Figures {
    double wallMicroseconds = 0;  // median
    double clientCpuMicroseconds = 0;
    double serverCpuMicroseconds = 0;
    double roundTrips = 0;
    int failures = 0;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

Figures Measure(const Client& client, Operation operation, const TlsSettings& tls, pid_t server,
                int iterations, int delayedIterations) {
    Figures figures;
    for (int i = 0; i < 3; ++i) (void)RunOnce(client, operation, kAddress, tls);  // warm up
    std::vector<double> walls;
    ProcessUsage before;
    ProcessUsage after;
    (void)ReadProcessUsage(server, &before);
    const long cpuBefore = CpuMicroseconds();
    for (int i = 0; i < iterations; ++i) {
        const double began = NowSeconds();
        if (!RunOnce(client, operation, kAddress, tls)) ++figures.failures;
        walls.push_back((NowSeconds() - began) * 1e6);
    }
    figures.clientCpuMicroseconds = static_cast<double>(CpuMicroseconds() - cpuBefore) / iterations;
    (void)ReadProcessUsage(server, &after);
    figures.serverCpuMicroseconds =
        static_cast<double>(after.cpuMicroseconds - before.cpuMicroseconds) / iterations;
    figures.wallMicroseconds = Median(walls);
    std::vector<double> delayed;
    for (int i = 0; i < delayedIterations; ++i) {
        const double began = NowSeconds();
        if (!RunOnce(client, operation, kDelayedAddress, tls)) ++figures.failures;
        delayed.push_back((NowSeconds() - began) * 1000.0);
    }
    figures.roundTrips = Median(delayed) / kRoundTripMs;
    return figures;
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    return static_cast<bool>(file);
}

}  // namespace
}  // namespace tov::bench

int main(int argc, char** argv) {
    using namespace tov::bench;  // NOLINT(google-build-using-namespace)
    bool quick = false;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out = argv[++i];
        } else {
            std::fprintf(stderr, "usage: tov_tls_bench [--quick] [--out FILE]\n");
            return 64;
        }
    }
    const int iterations = quick ? 20 : 400;
    const int delayedIterations = quick ? 1 : 5;

    tov::server::DemoCertificate certificate;
    std::string error;
    if (!tov::server::MakeDemoCertificate(kAddress, certificate, error)) {
        std::fprintf(stderr, "tov_tls_bench: %s\n", error.c_str());
        return 1;
    }
    char folder[] = "/tmp/tov-tls-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    const std::string dir = folder;
    if (!WriteFile(dir + "/cert.pem", certificate.certificatePem) ||
        !WriteFile(dir + "/key.pem", certificate.keyPem)) {
        return 1;
    }
    tov::TlsSettings tls;
    tls.mode = tov::TlsMode::Required;
    (void)tov::ParseTlsPins(certificate.pin.c_str(), certificate.pin.size(), tls);
    if (!CurlGlobalInit()) return 1;

    ServerProcess server;
    const std::string listen = std::string(kAddress) + ":" + std::to_string(kPort);
    if (!server.StartAndConnect(TOVDIRD_PROGRAM,
                                {"--demo", "--listen", listen, "--tls-cert", dir + "/cert.pem",
                                 "--tls-key", dir + "/key.pem", "--tls-optional", "--log-file",
                                 dir + "/tovdird.log", "--threads", "1", "--pasv-ports",
                                 std::to_string(kFirstDataPort) + "-" +
                                     std::to_string(kFirstDataPort + kDataPorts - 1)},
                                kAddress, kPort)) {
        std::fprintf(stderr, "tov_tls_bench: tovdird did not start\n");
        return 1;
    }
    // The delayed link: the control port and every passive port, each on
    // the same port of the proxy's address.
    std::vector<std::unique_ptr<DelayProxy>> proxies;
    for (uint16_t i = 0; i <= kDataPorts; ++i) {
        const uint16_t port = i == 0 ? kPort : static_cast<uint16_t>(kFirstDataPort + i - 1);
        sockaddr_in upstream{};
        upstream.sin_family = AF_INET;
        upstream.sin_port = htons(port);
        inet_pton(AF_INET, kAddress, &upstream.sin_addr);
        proxies.push_back(
            std::make_unique<DelayProxy>(kDelayedAddress, port, upstream, kRoundTripMs, false));
        if (!proxies.back()->Start()) {
            std::fprintf(stderr, "tov_tls_bench: the delaying proxy did not start\n");
            return 1;
        }
    }

    std::string report =
        "| client | operation | wall µs (median) | client CPU µs | server CPU µs | round trips | "
        "failed |\n"
        "|---|---|---:|---:|---:|---:|---:|\n";
    int failures = 0;
    for (const Operation operation : {Operation::Lookup, Operation::Listing}) {
        for (const Client& client : kClients) {
            CurlUseTls(client.tls ? certificate.pin : std::string());
            // libcurl stalls about 200 ms on every transfer: fewer of its runs.
            const int runs = client.kind == Kind::Curl ? std::max(iterations / 10, 5) : iterations;
            const Figures figures =
                Measure(client, operation, tls, server.Pid(), runs, delayedIterations);
            failures += figures.failures;
            char row[256];
            std::snprintf(row, sizeof row, "| %s | %s | %.0f | %.0f | %.0f | %.1f | %d |\n",
                          client.name, operation == Operation::Lookup ? "lookup" : "listing 48",
                          figures.wallMicroseconds, figures.clientCpuMicroseconds,
                          figures.serverCpuMicroseconds, figures.roundTrips, figures.failures);
            report += row;
            std::fputs(row, stdout);
            std::fflush(stdout);
        }
    }
    for (auto& proxy : proxies) proxy->Stop();
    server.Stop();
    (void)std::system(("rm -rf " + dir).c_str());
    if (!out.empty() && !WriteFile(out, report)) return 1;
    if (failures > 0) {
        std::fprintf(stderr, "tov_tls_bench: %d operations failed\n", failures);
        return 1;
    }
    return 0;
}
