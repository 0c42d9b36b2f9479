// Moves this process into a network namespace of its own with loopback up,
// so that a load or exhaustion run can neither take ports or connections
// from other programs on the host nor be disturbed by them. Servers started
// afterwards share it; when the run ends the namespace and whatever sockets
// linger in it (TIME_WAIT) go with it.
#pragma once

#include <string>

namespace tov::bench {

// Needs CAP_SYS_ADMIN (root). Call it while no other thread runs. A message on failure.
bool EnterOwnNetworkNamespace(std::string& error);

}  // namespace tov::bench
