#include "tests/support/fake_ftp_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>

namespace tov::test {

int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

int WaitReadable(int fd, int millis, const std::atomic<bool>& stop, int64_t deadline) {
    const int64_t until = std::min(NowMillis() + millis, deadline);
    for (;;) {
        const int64_t left = until - NowMillis();
        if (left <= 0) return NowMillis() >= deadline ? -1 : 0;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 50)));
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) return -1;
        // Checked after the poll, so what has already arrived is still seen.
        if (stop.load()) return -1;
    }
}

int OpenSocket(const std::string& address, uint16_t port, bool listenToo, uint16_t* boundPort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listenToo && listen(fd, 16) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    *boundPort = ntohs(addr.sin_port);
    return fd;
}

namespace {

// Send time limits, and no Nagle delay for the short replies.
void PrepareConnected(int fd, int millis) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval tv{};
    tv.tv_sec = millis / 1000;
    tv.tv_usec = static_cast<suseconds_t>(millis % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

FakeConnection::FakeConnection(int control, const std::string& address,
                               const FakeFtpServer::Options& options, const std::atomic<bool>& stop,
                               int64_t deadline)
    : m_control(control),
      m_address(address),
      m_options(options),
      m_stop(stop),
      m_deadline(deadline) {
    PrepareConnected(m_control, m_options.readWaitMillis);
}

FakeConnection::~FakeConnection() {
    CloseFd(m_control);
    CloseFd(m_dataListener);
    CloseFd(m_data);
    CloseFd(m_reserved);
    for (int& fd : m_finishedData) CloseFd(fd);
}

void FakeConnection::Cut(int& fd) {
    if (fd < 0) return;
    if (&fd == &m_control) m_controlCut = true;
    if (m_options.cutWithReset) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        CloseFd(fd);
    } else if (&fd == &m_data) {
        FinishData();
    } else {
        // FIN, and the socket stays to see the client close its side.
        shutdown(fd, SHUT_WR);
    }
}

FakeConnection::Sent FakeConnection::SendBudgeted(int& fd, const std::string& text, size_t* sent,
                                                  size_t limit, bool cutAtLimit) {
    if (m_silent) return Sent::Silenced;
    auto spend = [&] {
        if (m_options.silenceInsteadOfCut) {
            m_silent = true;
            return Sent::Silenced;
        }
        Cut(fd);
        return Sent::Cut;
    };
    size_t pos = 0;
    while (pos < text.size()) {
        if (*sent >= limit) return spend();
        if (fd < 0) return Sent::Failed;
        size_t n = std::min(text.size() - pos, limit - *sent);
        if (m_options.sendChunk > 0) n = std::min(n, m_options.sendChunk);
        const ssize_t r = send(fd, text.data() + pos, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return Sent::Failed;
        pos += static_cast<size_t>(r);
        *sent += static_cast<size_t>(r);
    }
    // The text went out whole; a budget it used up exactly ends the
    // connection right after it.
    if (cutAtLimit && *sent >= limit) (void)spend();
    return Sent::Whole;
}

FakeConnection::Sent FakeConnection::SendControl(const std::string& text) {
    if (m_controlCut) return Sent::Cut;
    return SendBudgeted(m_control, text, &m_controlSent, m_options.cutControlAfter, true);
}

FakeConnection::Sent FakeConnection::SendData(const std::string& text) {
    const size_t limit = m_dataBudgetSpent ? SIZE_MAX : m_options.cutDataAfter;
    const Sent result = SendBudgeted(m_data, text, &m_dataSent, limit, false);
    if (result == Sent::Cut) m_dataBudgetSpent = true;
    return result;
}

int FakeConnection::ReadLine(std::string* line, int waitMillis) {
    for (;;) {
        const size_t lf = m_pending.find('\n');
        if (lf != std::string::npos) {
            *line = m_pending.substr(0, lf);
            m_pending.erase(0, lf + 1);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return 1;
        }
        if (m_control < 0) return m_controlCut ? 0 : -1;  // reset by a cut: the session is over
        if (WaitReadable(m_control, waitMillis, m_stop, m_deadline) != 1) return -1;
        char buf[4096];
        const ssize_t r = recv(m_control, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        // A client that closes with replies unread resets the connection:
        // it has left all the same.
        if (r == 0 || (r < 0 && errno == ECONNRESET)) return 0;
        if (r < 0) return -1;
        m_pending.append(buf, static_cast<size_t>(r));
    }
}

bool FakeConnection::HoldSilent(int millis) {
    const int64_t until = NowMillis() + millis;
    for (int64_t left; (left = until - NowMillis()) > 0;) {
        const int r = WaitReadable(m_control, static_cast<int>(left), m_stop, m_deadline);
        if (r <= 0) return r == 0;
        char buf[4096];
        const ssize_t n = recv(m_control, buf, sizeof buf, 0);
        if (n <= 0) return false;  // the client left
        m_pending.append(buf, static_cast<size_t>(n));
    }
    return true;
}

bool FakeConnection::OpenDataPort(bool listenToo) {
    CloseFd(m_dataListener);
    CloseFd(m_reserved);
    // Ports picked here rather than by the kernel, which would mostly offer
    // the runs of ports with a low half below 100 once many were used. A
    // port whose last connections linger in TIME_WAIT can be bound again.
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> half(100, 255);
    for (int attempt = 0; attempt < 256; ++attempt) {
        const auto port = static_cast<uint16_t>(half(random) * 256 + half(random));
        const int fd = OpenSocket(m_address, port, listenToo, &m_dataPort);
        if (fd >= 0) {
            (listenToo ? m_dataListener : m_reserved) = fd;
            return true;
        }
    }
    return false;
}

std::string FakeConnection::PasvLine(const std::string& wording,
                                     const std::string& hostNumbers) const {
    std::string host = hostNumbers;
    if (host.empty()) {
        host = m_address;
        std::replace(host.begin(), host.end(), '.', ',');
    }
    const std::string numbers =
        host + "," + std::to_string(m_dataPort / 256) + "," + std::to_string(m_dataPort % 256);
    std::string line = wording;
    const size_t at = line.find("%s");
    if (at != std::string::npos) line.replace(at, 2, numbers);
    return line;
}

bool FakeConnection::AcceptData(int waitMillis) {
    if (m_dataListener < 0 || WaitReadable(m_dataListener, waitMillis, m_stop, m_deadline) != 1) {
        return false;
    }
    CloseFd(m_data);
    m_data = accept4(m_dataListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (m_data < 0) return false;
    PrepareConnected(m_data, m_options.readWaitMillis);
    return true;
}

void FakeConnection::FinishData() {
    if (m_data < 0) return;
    shutdown(m_data, SHUT_WR);
    m_finishedData.push_back(m_data);
    m_data = -1;
}

void FakeConnection::CloseData() {
    CloseFd(m_data);
    CloseFd(m_dataListener);
}

bool FakeConnection::DrainData(int waitMillis, std::string* received) {
    while (m_data >= 0) {
        if (WaitReadable(m_data, waitMillis, m_stop, m_deadline) != 1) return false;
        char buf[4096];
        const ssize_t r = recv(m_data, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        received->append(buf, static_cast<size_t>(r));
    }
    return true;
}

namespace {

// Reads and drops what the client still sends until it closes.
bool WaitForClose(int fd, int waitMillis, const std::atomic<bool>& stop, int64_t deadline) {
    for (int rounds = 0; rounds < 1000; ++rounds) {
        if (WaitReadable(fd, waitMillis, stop, deadline) != 1) return false;
        char sink[4096];
        const ssize_t n = recv(fd, sink, sizeof sink, 0);
        if (n <= 0) return true;  // end of data, or reset: closed either way
    }
    return false;
}

}  // namespace

bool FakeConnection::ClientClosedEverything(int waitMillis) {
    if (m_control >= 0) shutdown(m_control, SHUT_WR);
    FinishData();
    CloseFd(m_dataListener);
    bool closed = m_control < 0 || WaitForClose(m_control, waitMillis, m_stop, m_deadline);
    for (int fd : m_finishedData)
        closed = WaitForClose(fd, waitMillis, m_stop, m_deadline) && closed;
    return closed;
}

}  // namespace tov::test
