// Lookups over a link with a round-trip time of 1, 10 and 50 ms, made by the
// delaying proxy in front of the benchmark server: how many round trips each
// client's TOVGetAddress and 45 + 3 listing take.
#pragma once

#include <string>
#include <vector>

#include "bench/clients/clients.h"
#include "bench/comparison/bench_options.h"

namespace tov::bench {

// The clients compared over the delayed link, in the order of the report.
enum class LinkClient { Library, LibraryPipelined, Minimal, Curl };
inline constexpr LinkClient kLinkClients[] = {LinkClient::Library, LinkClient::LibraryPipelined,
                                              LinkClient::Minimal, LinkClient::Curl};
const char* LinkClientName(LinkClient client);

inline constexpr double kRoundTripsMs[] = {1, 10, 50};

struct DelayedCase {
    LinkClient client;
    LookupKind lookup;
    double roundTripMs = 0;
    int lookups = 0;
    int failures = 0;
    double medianWallMs = 0;
    // The same lookup through the proxy with no delay: the time of the
    // lookup itself and of the proxy's own work.
    double baselineWallMs = 0;

    // The round trips the lookup waited for: what the delay added, in round
    // trips.
    double RoundTrips() const {
        return roundTripMs > 0 ? (medianWallMs - baselineWallMs) / roundTripMs : 0;
    }
};

std::vector<DelayedCase> MeasureDelayedLink(const Settings& settings);

}  // namespace tov::bench
