// A bare FTP control connection from a chosen loopback source address, for
// the load runs that hold many sessions open or count refusals: connect,
// read a reply's code, send a line, log in. Every wait is bounded.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace tov::bench {

class ControlConnection {
public:
    ControlConnection() = default;
    ~ControlConnection() { Close(); }
    ControlConnection(const ControlConnection&) = delete;
    ControlConnection& operator=(const ControlConnection&) = delete;

    // Binds to `source` (any 127.x.y.z works on loopback), then connects.
    bool Connect(in_addr source, in_addr server, uint16_t port, int timeoutMs);
    // The code of the next complete reply (its last line), or -1.
    int ReadReply(int timeoutMs);
    bool SendLine(const char* line);
    void Close();

private:
    int m_fd = -1;
    char m_buffer[512];
    size_t m_used = 0;
};

enum class LoginOutcome { LoggedIn, Refused, Failed };

// Greeting, USER and PASS. Refused: the greeting was a 421.
LoginOutcome OpenAndLogIn(ControlConnection& connection, in_addr source, in_addr server,
                          const char* user, const char* password, int timeoutMs);

// The i-th of many distinct loopback source addresses, 127.1.0.1 on, so
// that a limit per source address does not decide what is measured.
in_addr LoopbackSource(int index);

}  // namespace tov::bench
