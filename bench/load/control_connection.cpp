/*
 * Drives the client side of an FTP login over a non-blocking TCP socket. Connect drops whatever an
 * earlier session left and opens a new socket; after that ReadReply and SendLine take turns, which
 * OpenAndLogIn does for the greeting, USER and PASS. WaitFor turns a deadline into poll timeouts,
 * so connecting and reading end in bounded time. The descriptor and the receive buffer are the
 * shared state: bytes that arrive behind one reply stay buffered for the next ReadReply, and Close
 * resets both.
 */
#include "bench/load/control_connection.h"
#include "bench/support/monotonic_clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "bench/support/monotonic_clock.h"

namespace tov::bench {
namespace {

// The time left is worked out afresh on each pass, so a poll cut short by a signal resumes with
// the remainder instead of the full timeout.
bool WaitFor(int fd, short events, long deadline) {
    for (;;) {
        const long left = deadline - NowMs();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        // A hang-up or socket error counts as ready too: the caller's next getsockopt or recv then
        // reports it.
        return ready == 1 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

// The length of the first complete line in buffer (LF included), or 0.
size_t LineLength(const char* buffer, size_t used) {
    const void* lf = std::memchr(buffer, '\n', used);
    return lf == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(lf) - buffer) + 1;
}

}  // namespace

bool ControlConnection::Connect(in_addr source, in_addr server, uint16_t port, int timeoutMs) {
    Close();
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = source;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = server;
    to.sin_port = htons(port);
    const long deadline = NowMs() + timeoutMs;
    // The port in `from` stays 0, so the kernel picks a free one on the source address.
    // EINPROGRESS is the normal start of a non-blocking connect.
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
         (errno != EINPROGRESS || !WaitFor(m_fd, POLLOUT, deadline)))) {
        Close();
        return false;
    }
    // A socket also turns writable when the connection attempt fails; SO_ERROR tells the two
    // outcomes apart.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        Close();
        return false;
    }
    return true;
}

int ControlConnection::ReadReply(int timeoutMs) {
    const long deadline = NowMs() + timeoutMs;
    for (;;) {
        // Complete lines first: a reply ends with "ddd " at the start of a line.
        for (size_t length; (length = LineLength(m_buffer, m_used)) > 0;) {
            // Given "220-Hi" and then "220 Ready", the dash makes the first line be dropped and
            // the second returns 220.
            const bool last =
                length >= 5 && std::isdigit(static_cast<unsigned char>(m_buffer[0])) &&
                std::isdigit(static_cast<unsigned char>(m_buffer[1])) &&
                std::isdigit(static_cast<unsigned char>(m_buffer[2])) && m_buffer[3] == ' ';
            const int code = last ? std::atoi(std::string(m_buffer, 3).c_str()) : -1;
            std::memmove(m_buffer, m_buffer + length, m_used - length);
            m_used -= length;
            if (last) return code;
        }
        // A full buffer without a line end can take no more input, so it ends the wait with -1.
        if (m_fd < 0 || m_used == sizeof m_buffer || !WaitFor(m_fd, POLLIN, deadline)) return -1;
        const ssize_t n = recv(m_fd, m_buffer + m_used, sizeof m_buffer - m_used, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return -1;
        m_used += static_cast<size_t>(n);
    }
}

bool ControlConnection::SendLine(const char* line) {
    const std::string text = std::string(line) + "\r\n";
    return m_fd >= 0 && send(m_fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                            static_cast<ssize_t>(text.size());
}

void ControlConnection::Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_used = 0;
}

LoginOutcome OpenAndLogIn(ControlConnection& connection, in_addr source, in_addr server,
                          const char* user, const char* password, int timeoutMs) {
    if (!connection.Connect(source, server, 21, timeoutMs)) return LoginOutcome::Failed;
    const int greeting = connection.ReadReply(timeoutMs);
    if (greeting == 421) return LoginOutcome::Refused;
    if (greeting != 220) return LoginOutcome::Failed;
    const std::string userLine = std::string("USER ") + user;
    const std::string passLine = std::string("PASS ") + password;
    if (!connection.SendLine(userLine.c_str()) || connection.ReadReply(timeoutMs) != 331 ||
        !connection.SendLine(passLine.c_str()) || connection.ReadReply(timeoutMs) != 230) {
        return LoginOutcome::Failed;
    }
    return LoginOutcome::LoggedIn;
}

in_addr LoopbackSource(int index) {
    const uint32_t host = (127u << 24) | (1u << 16) | static_cast<uint32_t>(index + 1);
    in_addr address{};
    address.s_addr = htonl(host);
    return address;
}

}  // namespace tov::bench
