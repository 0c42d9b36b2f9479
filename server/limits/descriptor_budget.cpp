#include "server/limits/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace tov::server {
namespace {

// Standard streams, the listener and its reserve descriptor, the event
// loop's own, connections refused while they wait for a place, the metrics
// endpoint's, and the database files of the store connections (a few for
// each thread).
uint64_t ServerDescriptors(int threads) {
    return 64 + kMetricsDescriptors + 4 * static_cast<uint64_t>(threads);
}

uint64_t Needed(int maxClients, int threads) {
    const auto clients = static_cast<uint64_t>(maxClients);
    return ServerDescriptors(threads) + clients +
           kDescriptorsPerTransfer * std::min<uint64_t>(clients, kTransfersProvidedFor);
}

}  // namespace

int ClientsWithinDescriptors(int maxClients, int threads, uint64_t limit) {
    const uint64_t own = ServerDescriptors(threads);
    if (limit <= own) return 0;
    const uint64_t room = limit - own;
    constexpr uint64_t kPerTransferringClient = 1 + kDescriptorsPerTransfer;
    constexpr uint64_t kTransferRoom = kPerTransferringClient * kTransfersProvidedFor;
    // Up to the bound on transfers each client needs room for one; past it,
    // one descriptor each.
    const uint64_t fit = room <= kTransferRoom
                             ? room / kPerTransferringClient
                             : room - kDescriptorsPerTransfer * uint64_t{kTransfersProvidedFor};
    return static_cast<int>(std::min<uint64_t>(fit, static_cast<uint64_t>(maxClients)));
}

DescriptorCheck FitDescriptorLimit(int maxClients, int threads) {
    DescriptorCheck check;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        check.maxClients = maxClients;
        return check;
    }
    const uint64_t needed = Needed(maxClients, threads);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        // A privileged process may raise the hard limit too; others only
        // the soft one, up to the hard one.
        rlimit raised{needed, limit.rlim_max == RLIM_INFINITY
                                  ? RLIM_INFINITY
                                  : std::max<rlim_t>(needed, limit.rlim_max)};
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            raised = {std::min<rlim_t>(needed, limit.rlim_max), limit.rlim_max};
            if (raised.rlim_cur <= limit.rlim_cur || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
                raised = limit;
            }
        }
        if (raised.rlim_cur != limit.rlim_cur) {
            check.note = "descriptor limit raised from " + std::to_string(limit.rlim_cur) + " to " +
                         std::to_string(raised.rlim_cur);
        }
        limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        check.maxClients = maxClients;
        return check;
    }
    check.maxClients = ClientsWithinDescriptors(maxClients, threads, limit.rlim_cur);
    if (check.maxClients < maxClients) {
        if (!check.note.empty()) check.note += "; ";
        check.note += "--max-clients lowered from " + std::to_string(maxClients) + " to " +
                      std::to_string(check.maxClients) + " to fit the descriptor limit of " +
                      std::to_string(limit.rlim_cur);
    }
    return check;
}

}  // namespace tov::server
