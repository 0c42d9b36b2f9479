// Whether the descriptor limit leaves room for --max-clients. Every client
// holds its control connection; one that runs a transfer holds two more for
// a while (a passive listener or the data connection it accepted, and a
// finished data connection waiting for the client's close). Room is kept
// for every client to transfer at once up to a bound on such transfers;
// past it a transfer that finds no descriptor is refused, not the server
// brought down. The server itself needs some more.
// At start a limit that is too low is raised as far as the process may,
// and the client bound is lowered to what still fits when even that is not
// enough.
#pragma once

#include <cstdint>
#include <string>

namespace tov::server {

inline constexpr int kDescriptorsPerTransfer = 2;
// Connections the metrics endpoint serves at once, and the descriptors it
// holds at most: those, its listener, and one just accepted past the bound
// (which closes the oldest).
inline constexpr int kMetricsConnections = 8;
inline constexpr int kMetricsDescriptors = kMetricsConnections + 2;
inline constexpr int kTransfersProvidedFor = 1024;

// The clients that fit `limit` descriptors beside the server's own: 0 when
// not even one does.
int ClientsWithinDescriptors(int maxClients, int threads, uint64_t limit);

struct DescriptorCheck {
    int maxClients = 0;  // 0: the server cannot serve at all
    std::string note;    // what was changed, for the log; empty when nothing
};

// Checks RLIMIT_NOFILE for `maxClients` clients, raising the limit when it
// is too low: both limits where the process may, else the soft one up to
// the hard one.
DescriptorCheck FitDescriptorLimit(int maxClients, int threads);

}  // namespace tov::server
