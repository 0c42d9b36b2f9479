#include "bench/comparison/delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <utility>

namespace tov::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Nothing the proxy carries lives longer than this, whatever the peers do.
constexpr auto kConnectionLifetime = std::chrono::seconds(60);
constexpr int kPollMillis = 20;

int OpenListener(const in_addr& address, uint16_t port, uint16_t* bound) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    local.sin_port = htons(port);
    socklen_t length = sizeof local;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        close(fd);
        return -1;
    }
    if (bound != nullptr) *bound = ntohs(local.sin_port);
    return fd;
}

void NoDelay(int fd) {
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Waits until fd is readable, the stop flag is set or the deadline passes.
bool WaitReadable(int fd, const std::atomic<bool>& stop, Clock::time_point deadline) {
    while (!stop.load() && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, kPollMillis);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
    return false;
}

// Waits until `until` within microseconds: a sleep for all but the last
// stretch, which is spun, since a wake-up of a sleeping thread comes late by
// tens of microseconds, and a link of 1 ms has fourteen hops per lookup.
void WaitPrecisely(Clock::time_point until) {
    constexpr auto kSpin = std::chrono::microseconds(150);
    if (until - Clock::now() > kSpin) std::this_thread::sleep_until(until - kSpin);
    while (Clock::now() < until) {
    }
}

// Sleeps until `until`, in short steps so that a stop is seen.
bool SleepUntil(Clock::time_point until, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        const auto now = Clock::now();
        if (until - now <= std::chrono::milliseconds(kPollMillis)) {
            WaitPrecisely(until);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
    }
    return false;
}

bool SendAllBytes(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

struct DelayProxy::State : std::enable_shared_from_this<DelayProxy::State> {
    in_addr listenAddress{};
    uint16_t listenPort = 0;
    sockaddr_in upstream{};
    Clock::duration halfTrip{};
    int listenFd = -1;
    bool rewritesPassive = true;
    std::atomic<bool> stop{false};
    std::atomic<int> active{0};

    // Runs body on a thread of its own that the proxy counts until it ends.
    template <class Body>
    void Spawn(Body body) {
        active.fetch_add(1);
        std::thread([self = shared_from_this(), body = std::move(body)]() mutable {
            // Timers as exact as the kernel makes them (the default slack is 50 µs).
            (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            body();
            self->active.fetch_sub(1);
        }).detach();
    }

    // Carries one direction: each chunk read from `from` goes to `to` half a
    // round trip later. When `rewritePassive` is set the bytes are replies of
    // the control connection, passed on in whole lines so that 227 replies can
    // be rewritten.
    void Pump(int from, int to, bool rewritePassive, Clock::time_point deadline) {
        std::deque<std::pair<Clock::time_point, std::string>> queue;
        std::string partial;
        bool open = true;
        char buffer[65536];
        while (!stop.load() && Clock::now() < deadline && (open || !queue.empty())) {
            int wait = kPollMillis;
            if (!queue.empty()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    queue.front().first - Clock::now());
                wait = static_cast<int>(std::max<long>(0, std::min<long>(left.count(), wait)));
            }
            pollfd p{from, POLLIN, 0};
            int r = 0;
            if (open) {
                r = poll(&p, 1, wait);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            }
            if (r > 0) {
                const ssize_t n = recv(from, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    open = false;
                } else {
                    std::string chunk(buffer, static_cast<size_t>(n));
                    if (rewritePassive) chunk = CompleteLines(partial, chunk);
                    if (!chunk.empty()) queue.emplace_back(Clock::now() + halfTrip, chunk);
                }
            }
            // A wait of less than a millisecond is spent here, finely.
            while (!queue.empty() &&
                   queue.front().first - Clock::now() < std::chrono::milliseconds(1)) {
                WaitPrecisely(queue.front().first);
                if (!SendAllBytes(to, queue.front().second.data(), queue.front().second.size())) {
                    // The other direction ends too, as the connection has.
                    shutdown(from, SHUT_RDWR);
                    shutdown(to, SHUT_RDWR);
                    return;
                }
                queue.pop_front();
            }
        }
        shutdown(to, SHUT_WR);
    }

    // Appends chunk to partial and returns the complete lines, 227 replies
    // rewritten; the rest stays in partial.
    std::string CompleteLines(std::string& partial, const std::string& chunk) {
        partial += chunk;
        std::string out;
        size_t begin = 0;
        for (size_t lf; (lf = partial.find('\n', begin)) != std::string::npos; begin = lf + 1) {
            std::string line = partial.substr(begin, lf + 1 - begin);
            if (line.compare(0, 4, "227 ") == 0) line = RewritePassive(line);
            out += line;
        }
        partial.erase(0, begin);
        return out;
    }

    // Opens a data listener of the proxy for the port the 227 names and
    // names that listener instead.
    std::string RewritePassive(const std::string& line) {
        const size_t open = line.find('(');
        unsigned h[4] = {};
        unsigned p1 = 0;
        unsigned p2 = 0;
        if (open == std::string::npos || std::sscanf(line.c_str() + open, "(%u,%u,%u,%u,%u,%u)",
                                                     &h[0], &h[1], &h[2], &h[3], &p1, &p2) != 6) {
            return line;
        }
        sockaddr_in target = upstream;
        target.sin_port = htons(static_cast<uint16_t>(p1 * 256 + p2));
        uint16_t port = 0;
        const int listener = OpenListener(listenAddress, 0, &port);
        if (listener < 0) return line;
        Spawn([this, listener, target] {
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            if (WaitReadable(listener, stop, deadline)) {
                const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                close(listener);
                if (client >= 0) Carry(client, target, false);
                return;
            }
            close(listener);
        });
        const uint32_t a = ntohl(listenAddress.s_addr);
        char text[96];
        (void)std::snprintf(text, sizeof text, "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)\r\n",
                            a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, port >> 8,
                            port & 255);
        return text;
    }

    // One accepted connection: the handshake's time, then both directions.
    void Carry(int client, sockaddr_in target, bool control) {
        const auto accepted = Clock::now();
        const auto deadline = accepted + kConnectionLifetime;
        NoDelay(client);
        // SYN, SYN-ACK and ACK: the server sees the connection after three
        // half trips.
        if (!SleepUntil(accepted + 3 * halfTrip, stop)) {
            close(client);
            return;
        }
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (server < 0 ||
            connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            if (server >= 0) close(server);
            close(client);
            return;
        }
        NoDelay(server);
        std::thread up([&] {
            (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            Pump(client, server, false, deadline);
        });
        Pump(server, client, control, deadline);
        up.join();
        close(server);
        close(client);
    }

    void AcceptLoop() {
        while (!stop.load()) {
            pollfd p{listenFd, POLLIN, 0};
            if (poll(&p, 1, kPollMillis) <= 0) continue;
            const int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            Spawn([this, client] { Carry(client, upstream, rewritesPassive); });
        }
    }
};

DelayProxy::DelayProxy(const std::string& listenAddress, uint16_t listenPort, sockaddr_in upstream,
                       double roundTripMs, bool rewritePassive)
    : m_state(std::make_shared<State>()) {
    m_state->rewritesPassive = rewritePassive;
    inet_pton(AF_INET, listenAddress.c_str(), &m_state->listenAddress);
    m_state->listenPort = listenPort;
    m_state->upstream = upstream;
    m_state->halfTrip = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(roundTripMs / 2));
}

DelayProxy::~DelayProxy() { Stop(); }

bool DelayProxy::Start() {
    m_state->listenFd = OpenListener(m_state->listenAddress, m_state->listenPort, nullptr);
    if (m_state->listenFd < 0) return false;
    m_state->Spawn([state = m_state.get()] { state->AcceptLoop(); });
    return true;
}

void DelayProxy::Stop() {
    if (m_state->stop.exchange(true)) return;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (m_state->active.load() > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (m_state->listenFd >= 0) close(m_state->listenFd);
    m_state->listenFd = -1;
}

}  // namespace tov::bench
