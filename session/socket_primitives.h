// Blocking TCP steps with time limits: connect with one bounded wait, send a
// whole buffer, receive an exact number of bytes. None of them owns, closes or
// remembers a socket.
//
// Each send or receive call fails after 10 seconds without progress (the
// socket's own timeouts). A deadline, when given, also bounds the step as a
// whole, however the bytes arrive: once less than those 10 seconds are left
// before it, each call first waits for the socket for no longer than what
// is left, and a wait that runs out fails the step as silence does.
#pragma once

#include "session/deadline.h"
#include "session/socket_layer.h"

namespace tov {

// Fixed send and receive timeout given to every connected socket.
inline constexpr int kIoTimeoutMilliseconds = 10000;
// Wait used by every connection attempt, control and data.
inline constexpr int kConnectTimeoutSeconds = 5;

// Connects with one wait of at most timeoutSeconds (and never past `by`),
// then switches back to blocking mode and sets 10-second send and receive
// timeouts. On failure `why`, when not null, says why the connection was
// not made.
bool ConnectWithTimeout(SocketHandle socket, sockaddr_in address, int timeoutSeconds,
                        ConnectFailure* why = nullptr, Deadline by = Deadline());
// Returns len once every byte went out; 0 on failure and for len 0.
int SendAll(SocketHandle socket, const char* data, int len, Deadline by = Deadline());
// Returns len once exactly len bytes arrived; 0 on failure and for len 0.
int RecvExact(SocketHandle socket, char* buf, int len, Deadline by = Deadline());
// One receive call that does not outlast `by`; after a failure
// LastIoTimedOut tells whether time ran out.
IoResult RecvSomeBy(SocketHandle socket, char* buf, int len, Deadline by);

}  // namespace tov
