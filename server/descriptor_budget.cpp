/*
 * Weighs the descriptors needed against the process limit. FitDescriptorLimit tries to raise the
 * soft limit first, then lets ClientsWithinDescriptors cut the client count to what the resulting
 * limit holds.
 */
#include "server/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace tov::server {
namespace {

// Standard streams, the listener and its reserve descriptor, the event
// loop's own, connections refused while they wait for a place, and the
// database files of the store connections (a few for each thread).
uint64_t ServerDescriptors(int threads) { return 64 + 4 * static_cast<uint64_t>(threads); }

// For 4 threads and 100 clients: 64 + 16 for the server and 400 for the clients, 480 in all.
uint64_t Needed(int maxClients, int threads) {
    return ServerDescriptors(threads) + kDescriptorsPerClient * static_cast<uint64_t>(maxClients);
}

}  // namespace

int ClientsWithinDescriptors(int maxClients, int threads, uint64_t limit) {
    const uint64_t own = ServerDescriptors(threads);
    // Also keeps the unsigned subtraction below from wrapping round.
    if (limit <= own) return 0;
    // Rounds down, as a client needs its full share: a limit of 256 with 4 threads leaves 176,
    // room for 44 clients.
    const uint64_t fit = (limit - own) / kDescriptorsPerClient;
    return static_cast<int>(std::min<uint64_t>(fit, static_cast<uint64_t>(maxClients)));
}

DescriptorCheck FitDescriptorLimit(int maxClients, int threads) {
    DescriptorCheck check;
    rlimit limit{};
    // With the limit unknown, the count asked for stands and no note is made.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        check.maxClients = maxClients;
        return check;
    }
    const uint64_t needed = Needed(maxClients, threads);
    // The limit is only ever raised, and only if the hard limit leaves room.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed &&
        (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > limit.rlim_cur)) {
        rlimit raised = limit;
        raised.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? needed : std::min<rlim_t>(needed, limit.rlim_max);
        // If this fails, `limit` keeps the old value and the client count is fitted to that.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            check.note = "descriptor limit raised from " + std::to_string(limit.rlim_cur) + " to " +
                         std::to_string(raised.rlim_cur);
            limit = raised;
        }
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
