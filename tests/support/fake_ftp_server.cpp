#include "tests/support/fake_ftp_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace tovtest {

namespace {

int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void SetSendTimeout(int fd, int millis) {
    timeval tv{};
    tv.tv_sec = millis / 1000;
    tv.tv_usec = static_cast<suseconds_t>(millis % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A listening (or, with listen == false, merely bound) socket on address:port.
int OpenSocket(const std::string& address, uint16_t port, bool listenToo, uint16_t* boundPort) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listenToo && listen(fd, 8) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *boundPort = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

// ---- Script ----------------------------------------------------------------

Script& Script::Add(Kind kind, std::string text, int millis) {
    m_steps.push_back(Step{kind, std::move(text), "", millis});
    return *this;
}
Script& Script::Send(std::string text) { return Add(Kind::Send, std::move(text)); }
Script& Script::Expect(std::string prefix) { return Add(Kind::Expect, std::move(prefix)); }
Script& Script::Reply(std::string prefix, std::string reply) {
    return Expect(std::move(prefix)).Send(std::move(reply));
}
Script& Script::Login(const std::string& user, const std::string& password) {
    return Send("220 fake server ready\r\n")
        .Reply("USER " + user, "331 password required\r\n")
        .Reply("PASS " + password, "230 logged in\r\n");
}
Script& Script::Pasv(std::string wording, std::string hostNumbers) {
    Add(Kind::Pasv, std::move(wording));
    m_steps.back().hostNumbers = std::move(hostNumbers);
    return *this;
}
Script& Script::PasvNoListener(std::string wording) {
    return Add(Kind::PasvNoListener, std::move(wording));
}
Script& Script::AcceptData() { return Add(Kind::AcceptData); }
Script& Script::SendData(std::string bytes) { return Add(Kind::SendData, std::move(bytes)); }
Script& Script::CloseData() { return Add(Kind::CloseData); }
Script& Script::WaitDataClosed() { return Add(Kind::WaitDataClosed); }
Script& Script::CloseControl() { return Add(Kind::CloseControl); }
Script& Script::Silence(int millis) { return Add(Kind::Silence, "", millis); }
Script& Script::ExpectClose() { return Add(Kind::ExpectClose); }

// ---- Server ----------------------------------------------------------------

struct FakeFtpServer::Connection {
    int control = -1;
    int dataListener = -1;
    int data = -1;
    int reserved = -1;  // bound, not listening: connections to it are refused
    uint16_t dataPort = 0;
    size_t controlSent = 0;
    size_t dataSent = 0;
    bool dataCut = false;
    std::string pending;  // control bytes received after the last line

    ~Connection() {
        CloseFd(control);
        CloseFd(dataListener);
        CloseFd(data);
        CloseFd(reserved);
    }
};

namespace {

// Waits until fd is readable: 1, or 0 on timeout, -1 when the run must end.
int WaitReadable(int fd, int millis, const std::atomic<bool>& stop, int64_t deadline) {
    int64_t until = std::min(NowMillis() + millis, deadline);
    while (!stop.load()) {
        int64_t left = until - NowMillis();
        if (left <= 0) return NowMillis() >= deadline ? -1 : 0;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 50)));
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) return -1;
    }
    return -1;
}

void Cut(int& fd, bool reset) {
    if (fd < 0) return;
    if (reset) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    CloseFd(fd);
}

// Sends within a budget of bytes; false when the budget ran out (the socket
// is then cut) or the send failed.
bool SendLimited(int& fd, const std::string& text, size_t* sent, size_t limit, size_t chunk,
                 bool reset) {
    size_t pos = 0;
    while (pos < text.size()) {
        if (*sent >= limit) {
            Cut(fd, reset);
            return false;
        }
        size_t n = std::min(text.size() - pos, limit - *sent);
        if (chunk > 0) n = std::min(n, chunk);
        ssize_t r = send(fd, text.data() + pos, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        pos += static_cast<size_t>(r);
        *sent += static_cast<size_t>(r);
    }
    if (*sent >= limit) {
        Cut(fd, reset);
        return false;
    }
    return true;
}

std::string PasvLine(const std::string& wording, const std::string& address,
                     const std::string& hostNumbers, uint16_t port) {
    std::string host = hostNumbers;
    if (host.empty()) {
        host = address;
        std::replace(host.begin(), host.end(), '.', ',');
    }
    std::string numbers =
        host + "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
    std::string line = wording;
    size_t at = line.find("%s");
    if (at != std::string::npos) line.replace(at, 2, numbers);
    return line;
}

}  // namespace

FakeFtpServer::FakeFtpServer(std::string address, uint16_t port)
    : FakeFtpServer(std::move(address), port, Options{}) {}

FakeFtpServer::FakeFtpServer(std::string address, uint16_t port, Options options)
    : m_address(std::move(address)), m_options(options) {
    m_listenFd = OpenSocket(m_address, port, true, &m_port);
}

FakeFtpServer::~FakeFtpServer() {
    m_stop = true;
    Wait();
    CloseFd(m_listenFd);
}

sockaddr_in FakeFtpServer::SocketAddress() const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_port);
    inet_pton(AF_INET, m_address.c_str(), &addr.sin_addr);
    return addr;
}

void FakeFtpServer::Play(std::vector<Script> scripts) {
    m_deadline = NowMillis() + m_options.runLimitMillis;
    m_thread = std::thread([this, s = std::move(scripts)]() mutable { Run(std::move(s)); });
}

void FakeFtpServer::Play(const Script& script, int connections) {
    Play(std::vector<Script>(static_cast<size_t>(std::max(connections, 0)), script));
}

void FakeFtpServer::Wait() {
    if (m_thread.joinable()) m_thread.join();
}

std::vector<std::string> FakeFtpServer::Lines(size_t connection) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return connection < m_lines.size() ? m_lines[connection] : std::vector<std::string>{};
}

std::vector<std::string> FakeFtpServer::AllLines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> all;
    for (const auto& lines : m_lines) all.insert(all.end(), lines.begin(), lines.end());
    return all;
}

int FakeFtpServer::ConnectionsAccepted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepted;
}

std::string FakeFtpServer::DataReceived() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dataReceived;
}

std::string FakeFtpServer::Failure() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failure;
}

void FakeFtpServer::Fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failure.empty()) m_failure = why;
}

void FakeFtpServer::Run(std::vector<Script> scripts) {
    if (m_listenFd < 0) {
        Fail("not listening");
        return;
    }
    for (size_t i = 0; i < scripts.size(); ++i) {
        if (WaitReadable(m_listenFd, m_options.acceptWaitMillis, m_stop, m_deadline) != 1) {
            Fail("no control connection " + std::to_string(i));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.emplace_back();
        }
        if (!PlayOne(scripts[i], i)) return;
    }
}

// Plays one script on one accepted connection; false when the run must end.
bool FakeFtpServer::PlayOne(const Script& script, size_t index) {
    Connection c;
    c.control = accept(m_listenFd, nullptr, nullptr);
    if (c.control < 0) {
        Fail("accept failed");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_accepted;
    }
    SetSendTimeout(c.control, m_options.readWaitMillis);
    const Options& o = m_options;
    const std::string where = "connection " + std::to_string(index) + " step ";

    // Reads one line into *line (CR LF stripped): 1, 0 at end of stream, -1
    // on timeout or error.
    auto readLine = [&](std::string* line) {
        for (;;) {
            size_t lf = c.pending.find('\n');
            if (lf != std::string::npos) {
                *line = c.pending.substr(0, lf);
                c.pending.erase(0, lf + 1);
                if (!line->empty() && line->back() == '\r') line->pop_back();
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lines[index].push_back(*line);
                return 1;
            }
            if (c.control < 0 || WaitReadable(c.control, o.readWaitMillis, m_stop, m_deadline) != 1)
                return -1;
            char buf[4096];
            ssize_t r = recv(c.control, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return r == 0 ? 0 : -1;
            c.pending.append(buf, static_cast<size_t>(r));
        }
    };
    auto sendControl = [&](const std::string& text) {
        return SendLimited(c.control, text, &c.controlSent, o.cutControlAfter, o.sendChunk,
                           o.cutWithReset);
    };

    const auto& steps = script.Steps();
    for (size_t s = 0; s < steps.size(); ++s) {
        const Script::Step& step = steps[s];
        const std::string here = where + std::to_string(s) + ": ";
        std::string line;
        switch (step.kind) {
            case Script::Kind::Send:
                if (!sendControl(step.text)) return true;
                break;
            case Script::Kind::Expect:
                if (readLine(&line) != 1) {
                    Fail(here + "no line from the client (wanted \"" + step.text + "\")");
                    return true;
                }
                if (line.compare(0, step.text.size(), step.text) != 0) {
                    Fail(here + "got \"" +
                         line.append("\", wanted \"").append(step.text).append("\""));
                    return true;
                }
                break;
            case Script::Kind::Pasv:
            case Script::Kind::PasvNoListener: {
                if (readLine(&line) != 1 || line != "PASV") {
                    Fail(here + "wanted PASV, got \"" + line.append("\""));
                    return true;
                }
                CloseFd(c.dataListener);
                CloseFd(c.reserved);
                bool listenToo = step.kind == Script::Kind::Pasv;
                int fd = OpenSocket(m_address, 0, listenToo, &c.dataPort);
                (listenToo ? c.dataListener : c.reserved) = fd;
                if (fd < 0) {
                    Fail(here + "cannot open a data port");
                    return true;
                }
                if (!sendControl(PasvLine(step.text, m_address, step.hostNumbers, c.dataPort)))
                    return true;
                break;
            }
            case Script::Kind::AcceptData:
                if (c.dataCut) break;
                if (c.dataListener < 0 ||
                    WaitReadable(c.dataListener, o.acceptWaitMillis, m_stop, m_deadline) != 1) {
                    Fail(here + "no data connection");
                    return true;
                }
                CloseFd(c.data);
                c.data = accept(c.dataListener, nullptr, nullptr);
                if (c.data < 0) {
                    Fail(here + "data accept failed");
                    return true;
                }
                SetSendTimeout(c.data, o.readWaitMillis);
                break;
            case Script::Kind::SendData:
                if (c.dataCut) break;
                if (c.data < 0) {
                    Fail(here + "no data connection to send on");
                    return true;
                }
                if (!SendLimited(c.data, step.text, &c.dataSent, o.cutDataAfter, o.sendChunk,
                                 o.cutWithReset)) {
                    c.dataCut = c.data < 0;
                    if (!c.dataCut) Fail(here + "data send failed");
                }
                break;
            case Script::Kind::CloseData:
                CloseFd(c.data);
                CloseFd(c.dataListener);
                break;
            case Script::Kind::WaitDataClosed:
                while (c.data >= 0) {
                    if (WaitReadable(c.data, o.readWaitMillis, m_stop, m_deadline) != 1) {
                        Fail(here + "the client did not close the data connection");
                        return true;
                    }
                    char buf[4096];
                    ssize_t r = recv(c.data, buf, sizeof buf, 0);
                    if (r < 0 && errno == EINTR) continue;
                    if (r <= 0) break;
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_dataReceived.append(buf, static_cast<size_t>(r));
                }
                break;
            case Script::Kind::CloseControl:
                return true;
            case Script::Kind::Silence: {
                int64_t until = NowMillis() + step.millis;
                for (int64_t left; (left = until - NowMillis()) > 0;) {
                    int r = WaitReadable(c.control, static_cast<int>(left), m_stop, m_deadline);
                    if (r < 0) return false;
                    if (r == 0) break;
                    char b;
                    if (recv(c.control, &b, 1, MSG_PEEK) <= 0) break;  // the client left
                    // The client sent something: keep it for later reads.
                    char buf[4096];
                    ssize_t n = recv(c.control, buf, sizeof buf, 0);
                    if (n > 0) c.pending.append(buf, static_cast<size_t>(n));
                }
                break;
            }
            case Script::Kind::ExpectClose:
                for (int r; (r = readLine(&line)) != 0;) {
                    if (r < 0) {
                        Fail(here + "the client did not close the control connection");
                        return true;
                    }
                }
                break;
        }
    }
    return true;
}

}  // namespace tovtest
