/*
 * Runs one FTP client from greeting to close on the calling thread, with blocking sends and
 * poll-based waits. ServeClient borrows a store, cuts received bytes into command lines, passes
 * each to the session and carries out the action it returns. A passive command opens the
 * PassiveListener, and a later transfer command uses it up through Transfer. Each wait also
 * watches stopFd, so that a shutdown interrupts an idle client as well as a pending data
 * connection.
 */
#include "server/client_connection.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

#include "server/line_buffer.h"

namespace tov::server {
namespace {

using Clock = std::chrono::steady_clock;

// The "?" stays if the address cannot be converted. The port is stored in network byte order,
// hence ntohs.
std::string Describe(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Log lines show control bytes a client sent as '?'.
std::string Printable(std::string text) {
    // The cast matters where char is signed: without it, bytes from 0x80 up would be negative,
    // compare below 0x20 and be replaced too.
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return text;
}

// Replies are small writes that must not wait for the peer's delayed
// acknowledgement of the one before, so Nagle's algorithm is off.
void SetTimeouts(int socket, int seconds) {
    const int yes = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    timeval limit{};
    limit.tv_sec = seconds;
    // Bounds each blocking send or receive, not a whole transfer. When the time runs out, send
    // fails and SendBytes returns false. Zero seconds would mean no limit.
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// Sends everything or returns false. send may take only part of the data, so the loop moves on by
// what was taken: of 1000 bytes with 600 taken, the next call offers 400. Nothing to send counts
// as success.
bool SendBytes(int socket, const void* data, size_t length) {
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which by default ends
        // the whole process.
        const ssize_t sent = send(socket, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

bool SendText(int socket, const std::string& text) {
    return SendBytes(socket, text.data(), text.size());
}

// Never negative, because poll takes a negative time-out as waiting for ever. A deadline already
// past gives 0, which makes poll check once and return.
int MillisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until `socket` is readable. False on time-out or once stopFd is readable.
bool WaitReadable(int socket, int stopFd, Clock::time_point deadline, bool& stopped) {
    pollfd fds[2] = {{socket, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        // The time-out is worked out anew on each round, so that interrupting signals do not
        // extend the wait.
        const int ready = poll(fds, 2, MillisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // Checked before the socket, so a shutdown wins when both are ready. `stopped` is only
        // ever set to true here; the caller has to start it as false.
        if ((fds[1].revents & POLLIN) != 0) {
            stopped = true;
            return false;
        }
        // A hang-up or an error on the socket also ends up here, and the recv or accept that
        // follows reports it.
        return true;
    }
}

// A passive listener on the control connection's own address.
class PassiveListener {
public:
    ~PassiveListener() { Close(); }

    bool Open(int controlSocket, uint8_t address[4], uint16_t& port) {
        // A second passive command replaces the first one's listener.
        Close();
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (getsockname(controlSocket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            return false;
        }
        // Port 0 lets the system pick a free port, which the second getsockname reads back. The
        // address stays the one this client reached the server on.
        local.sin_port = 0;
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_socket < 0) return false;
        length = sizeof local;
        if (bind(m_socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            listen(m_socket, 1) != 0 ||
            getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            Close();
            return false;
        }
        // The bytes are copied in network order, so address[0] is the first number of the dotted
        // form, while `port` is turned into host order.
        std::memcpy(address, &local.sin_addr.s_addr, 4);
        port = ntohs(local.sin_port);
        return true;
    }

    // The data connection of the control connection's own client; any other
    // host that connects is turned away.
    int Accept(const sockaddr_in& client, int stopFd, int timeoutSeconds,
               const ServerConfig& config) {
        // One deadline covers all attempts, so connections from other hosts cannot prolong the
        // wait.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
        for (;;) {
            bool stopped = false;
            // Also returns -1 when no passive command came first. On success the caller owns the
            // descriptor returned.
            if (m_socket < 0 || !WaitReadable(m_socket, stopFd, deadline, stopped)) return -1;
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int data =
                accept4(m_socket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (data < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return -1;
            }
            // Only the addresses are compared, since the client's data connection comes from
            // another port than its control connection.
            if (peer.sin_addr.s_addr == client.sin_addr.s_addr) return data;
            WriteLog(config,
                     Describe(client) + ": data connection from " + Describe(peer) + " refused");
            close(data);
        }
    }

    void Close() {
        if (m_socket >= 0) close(m_socket);
        m_socket = -1;
    }

private:
    int m_socket = -1;
};

// Runs one transfer: data connection, preliminary reply, data, close, final reply.
bool Transfer(int control, const sockaddr_in& peer, PassiveListener& listener,
              const CommandOutcome& outcome, const ServerConfig& config, int stopFd) {
    const int data = listener.Accept(peer, stopFd, config.dataTimeoutSeconds, config);
    // A listener serves one transfer, so the next one needs a new passive command.
    listener.Close();
    if (data < 0) return SendText(control, "425 No data connection\r\n");
    SetTimeouts(data, config.dataTimeoutSeconds);
    if (!SendText(control, outcome.reply)) {
        close(data);
        return false;
    }
    const bool sent = SendBytes(data, outcome.data.data(), outcome.data.size());
    // Closing is what marks the end of the data for the client, so it comes before the final
    // reply.
    close(data);
    if (!sent) WriteLog(config, Describe(peer) + ": data transfer cut short");
    return SendText(control, sent ? outcome.closing : "426 Transfer aborted\r\n");
}

}  // namespace

void WriteLog(const ServerConfig& config, const std::string& line) {
    if (config.log) {
        config.log(line);
        return;
    }
    // Keeps lines from several client threads from mixing on standard error. A configured log is
    // called without this lock.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cerr << "tovdird: " << line << '\n';
}

void ServeClient(int control, const sockaddr_in& peer, const ServerConfig& config,
                 StorePool& stores, int stopFd) {
    const std::string who = Describe(peer);
    std::string error;
    std::unique_ptr<DirectoryStore> store = stores.Take(error);
    if (store == nullptr) {
        WriteLog(config, who + ": cannot open the directory: " + error);
        SendText(control, "421 Directory unavailable\r\n");
        close(control);
        return;
    }
    if (config.verbose) WriteLog(config, who + ": connected");
    SetTimeouts(control, config.dataTimeoutSeconds);

    // Refers to the store without owning it, so the store is given back only after the last
    // command.
    StoreSource source(*store);
    FtpServerSession session(config.credentials, source, config.keys);
    PassiveListener listener;
    LineBuffer lines(kMaxCommandLine);
    bool open = SendText(control, FtpServerSession::Greeting());
    const auto idle = std::chrono::seconds(config.idleTimeoutSeconds);
    Clock::time_point deadline = Clock::now() + idle;
    char buffer[4096];

    while (open) {
        std::string line;
        // Lines already buffered are handled before more is read, so several commands that arrive
        // in one packet are answered in order.
        const LineBuffer::Event event = lines.Next(line);
        if (event == LineBuffer::Event::Overlong) {
            WriteLog(config, who + ": command line longer than " + std::to_string(kMaxCommandLine) +
                                 " bytes refused");
            open = SendText(control, FtpServerSession::LineTooLong());
            deadline = Clock::now() + idle;
            continue;
        }
        // Bytes that do not complete a line leave the deadline alone, so a client cannot stay
        // connected by sending a command one byte at a time.
        if (event == LineBuffer::Event::None) {
            bool stopped = false;
            if (!WaitReadable(control, stopFd, deadline, stopped)) {
                SendText(control, stopped ? "421 Server shutting down\r\n"
                                          : "421 Idle too long, closing\r\n");
                if (!stopped) WriteLog(config, who + ": silent too long, dropped");
                break;
            }
            const ssize_t received = recv(control, buffer, sizeof buffer, 0);
            if (received < 0 && errno == EINTR) continue;
            // Zero means that the client closed its side, so no reply is sent.
            if (received <= 0) break;
            lines.Append(buffer, static_cast<size_t>(received));
            continue;
        }

        deadline = Clock::now() + idle;
        CommandOutcome outcome = session.Handle(line);
        if (!outcome.log.empty()) WriteLog(config, who + ": " + outcome.log);
        // Kept for the verbose log; only a passive command replaces it, as its reply depends on
        // whether the listener opened.
        std::string sent = outcome.reply;
        switch (outcome.action) {
            case CommandOutcome::Action::Reply:
                open = SendText(control, outcome.reply);
                break;
            case CommandOutcome::Action::Close:
                SendText(control, outcome.reply);
                open = false;
                break;
            case CommandOutcome::Action::OpenPassive: {
                uint8_t address[4];
                uint16_t port = 0;
                sent = listener.Open(control, address, port) ? session.PassiveOpened(address, port)
                                                             : session.PassiveFailed();
                open = SendText(control, sent);
                break;
            }
            case CommandOutcome::Action::Transfer:
                open = Transfer(control, peer, listener, outcome, config, stopFd);
                break;
        }
        if (config.verbose) {
            // The verb only: arguments may hold a password or a whole request.
            const std::string verb = line.substr(0, std::min<size_t>(line.find(' '), 16));
            // A line without a space is cut at 16 bytes. The first three characters of the reply
            // are its code, so "RETR name" is logged as "RETR -> " and the code.
            WriteLog(config, who + ": " + Printable(verb) + " -> " + sent.substr(0, 3));
        }
    }
    if (config.verbose) WriteLog(config, who + ": closed");
    close(control);
    // The session and its source still refer to the store, so neither may be used after this.
    stores.Give(std::move(store));
}

}  // namespace tov::server
