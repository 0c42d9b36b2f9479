/*
 * Starts one benchmark server, then for each round-trip time puts a fresh DelayProxy in front of
 * it and times each client and lookup through that proxy. The first pass runs with no delay, and
 * its medians are kept as baselines for the later passes, so a delayed case can be turned into
 * round trips. Cases run one after another because pipelining is switched by an environment
 * variable, which the whole process shares. If the server does not start the result is empty; if a
 * proxy does not start, the cases measured so far are returned.
 */
#include "bench/comparison/delayed_link.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <utility>

#include "bench/comparison/bench_measure.h"
#include "bench/comparison/delay_proxy.h"
#include "bench/support/server_process.h"
#include "lookup/login_settings.h"

namespace tov::bench {
namespace {

constexpr const char* kServerAddress = "127.0.8.10";
constexpr const char* kProxyAddress = "127.0.8.11";

// Both library variants map to the same kind: what separates them is the environment variable that
// MeasureCase sets around the lookups.
ClientKind KindOf(LinkClient client) {
    switch (client) {
        case LinkClient::Library:
        case LinkClient::LibraryPipelined:
            return ClientKind::Library;
        case LinkClient::Minimal:
            return ClientKind::Minimal;
        case LinkClient::Curl:
            return ClientKind::Curl;
    }
    return ClientKind::Library;
}

// The library reads its settings afresh at every call.
void SetLibraryPipelining(bool on) {
    if (on) {
        (void)setenv(kPipeliningEnvironmentVariable, "1", 1);
    } else {
        (void)unsetenv(kPipeliningEnvironmentVariable);
    }
}

DelayedCase MeasureCase(LinkClient client, LookupKind lookup, double roundTripMs, int lookups,
                        double baselineWallMs) {
    // The braces fill the first three members in declaration order, so reordering DelayedCase
    // changes what is set here.
    DelayedCase c{client, lookup, roundTripMs};
    c.baselineWallMs = baselineWallMs;
    SetLibraryPipelining(client == LinkClient::LibraryPipelined);
    const in_addr proxy = Address(kProxyAddress);
    std::vector<double> walls;
    for (int i = 0; i < lookups; ++i) {
        const double start = NowUs();
        // A failed lookup is counted, but its time stays in the sample, so read the median
        // together with the failure count.
        if (!RunLookup(KindOf(client), lookup, proxy)) ++c.failures;
        walls.push_back((NowUs() - start) / 1000);
    }
    // Cleared again so that the setting does not outlast this case.
    SetLibraryPipelining(false);
    c.lookups = lookups;
    c.medianWallMs = Percentile(walls, 0.5);
    (void)std::fprintf(stderr, "  %4.0f ms  %-15s %-18s median %8.1f ms  %5.1f round trips%s\n",
                       roundTripMs, LookupName(lookup), LinkClientName(client), c.medianWallMs,
                       c.RoundTrips(), c.failures ? "  FAILURES" : "");
    return c;
}

}  // namespace

const char* LinkClientName(LinkClient client) {
    switch (client) {
        case LinkClient::Library:
            return "library";
        case LinkClient::LibraryPipelined:
            return "library pipelined";
        case LinkClient::Minimal:
            return "minimal";
        case LinkClient::Curl:
            return "libcurl";
    }
    return "?";
}

std::vector<DelayedCase> MeasureDelayedLink(const Settings& settings) {
    std::vector<DelayedCase> cases;
    ServerProcess server;
    if (!server.Start(ServerProgram(), {"--listen", std::string(kServerAddress) + ":21",
                                        "--workers", "4", "--max-seconds", "900"})) {
        (void)std::fprintf(stderr, "cannot start the benchmark server on %s\n", kServerAddress);
        return cases;
    }
    sockaddr_in upstream{};
    upstream.sin_family = AF_INET;
    upstream.sin_port = htons(21);
    upstream.sin_addr = Address(kServerAddress);
    // An odd count, so that the median is one of the lookups.
    const int lookups = settings.quick ? 1 : 5;
    // First without delay, for the baseline of every client and lookup.
    std::map<std::pair<LinkClient, LookupKind>, double> baseline;
    // Zero must come first: the delayed passes read the baselines that this pass stores.
    std::vector<double> roundTrips = {0};
    roundTrips.insert(roundTrips.end(), std::begin(kRoundTripsMs), std::end(kRoundTripsMs));
    for (const double roundTripMs : roundTrips) {
        DelayProxy proxy(kProxyAddress, 21, upstream, roundTripMs);
        if (!proxy.Start()) {
            (void)std::fprintf(stderr, "cannot start the delaying proxy on %s\n", kProxyAddress);
            break;
        }
        for (const LookupKind lookup : kLookups) {
            for (const LinkClient client : kLinkClients) {
                // The pass without delay is cheap and takes more samples: 5 for a quick run, 17
                // otherwise, both odd. In that pass the baseline lookup inserts and hands over 0.
                const DelayedCase c = MeasureCase(client, lookup, roundTripMs,
                                                  roundTripMs > 0 ? lookups : 3 * lookups + 2,
                                                  baseline[{client, lookup}]);
                if (roundTripMs > 0) {
                    cases.push_back(c);
                } else {
                    baseline[{client, lookup}] = c.medianWallMs;
                }
            }
        }
        // Stopped before the next proxy is started on the same address and port.
        proxy.Stop();
    }
    server.Stop();
    return cases;
}

}  // namespace tov::bench
