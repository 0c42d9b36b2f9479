/*
 * Detaches the process from the host's network with unshare, then switches on the new namespace's
 * loopback, which starts down, through a short-lived datagram socket. A failure after unshare
 * leaves the process in the new namespace.
 */
#include "bench/support/network_namespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tov::bench {

bool EnterOwnNetworkNamespace(std::string& error) {
    if (unshare(CLONE_NEWNET) != 0) {
        error = std::string("cannot enter a network namespace of its own: ") + std::strerror(errno);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        // Adds to the flags just read, so the interface's other flags stay.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    // Uses errno before close, which may change it.
    if (!up) error = std::string("cannot bring loopback up: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    return up;
}

}  // namespace tov::bench
