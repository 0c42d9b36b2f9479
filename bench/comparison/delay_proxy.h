// A proxy on loopback that makes a link with a given round-trip time out of
// the loopback interface, without kernel support: every byte it carries, in
// both directions of the control connection and of every data connection,
// is held back for half a round trip, and each new connection reaches the
// server only one and a half round trips after the client connected, as the
// handshake of a real link takes. The 227 replies are rewritten to name the
// proxy's own data listeners, so the data connections go through it too.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tov::bench {

class DelayProxy {
public:
    // Listens on listenAddress:listenPort and forwards to upstream. Without
    // `rewritePassive` every connection is carried as it is, byte for byte
    // (a TLS control connection, whose 227 replies cannot be read).
    DelayProxy(const std::string& listenAddress, uint16_t listenPort, sockaddr_in upstream,
               double roundTripMs, bool rewritePassive = true);
    ~DelayProxy();
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    // False when the listening socket cannot be opened.
    bool Start();
    // Closes everything; waits (bounded) for the connections under way.
    void Stop();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace tov::bench
