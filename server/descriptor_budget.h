// Whether the descriptor limit leaves room for --max-clients. Each client
// may hold a few descriptors at once; the server itself needs some more.
// At start the soft limit is raised towards the hard one when it is too
// low, and the client bound is lowered to what still fits when even that
// is not enough.
#pragma once

#include <cstdint>
#include <string>

namespace tov::server {

// The control connection, a passive listener, the data connection being
// sent on and one still waiting for its client's close.
inline constexpr int kDescriptorsPerClient = 4;

// The clients that fit `limit` descriptors beside the server's own: 0 when
// not even one does.
int ClientsWithinDescriptors(int maxClients, int threads, uint64_t limit);

struct DescriptorCheck {
    int maxClients = 0;  // 0: the server cannot serve at all
    std::string note;    // what was changed, for the log; empty when nothing
};

// Checks RLIMIT_NOFILE for `maxClients` clients, raising the soft limit
// when the hard one allows.
DescriptorCheck FitDescriptorLimit(int maxClients, int threads);

}  // namespace tov::server
