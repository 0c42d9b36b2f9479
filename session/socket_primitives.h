// Blocking TCP steps with time limits: connect with one bounded wait, send a
// whole buffer, receive an exact number of bytes. None of them owns, closes or
// remembers a socket.
#pragma once

#include "session/socket_layer.h"

namespace tov {

// Fixed send and receive timeout given to every connected socket.
inline constexpr int kIoTimeoutMilliseconds = 10000;
// Wait used by every connection attempt, control and data.
inline constexpr int kConnectTimeoutSeconds = 5;

// Connects with one wait of at most timeoutSeconds, then switches back to
// blocking mode and sets 10-second send and receive timeouts. On failure
// `why`, when not null, says why the connection was not made.
bool ConnectWithTimeout(SocketHandle socket, sockaddr_in address, int timeoutSeconds,
                        ConnectFailure* why = nullptr);
// Returns len once every byte went out; 0 on failure and for len 0.
int SendAll(SocketHandle socket, const char* data, int len);
// Returns len once exactly len bytes arrived; 0 on failure and for len 0.
int RecvExact(SocketHandle socket, char* buf, int len);

}  // namespace tov
