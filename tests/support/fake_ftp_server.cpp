#include "tests/support/fake_ftp_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "tests/support/directory_serve.h"
#include "tests/support/fake_ftp_connection.h"

namespace tov::test {

// ---- Script ----------------------------------------------------------------

Script& Script::Add(Kind kind, std::string text, int millis) {
    m_steps.push_back(Step{kind, std::move(text), "", millis, nullptr});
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
Script& Script::Serve(std::shared_ptr<DirectoryResponder> directory) {
    Add(Kind::Serve);
    m_steps.back().directory = std::move(directory);
    return *this;
}

// ---- Server ----------------------------------------------------------------

FakeFtpServer::FakeFtpServer(std::string address, uint16_t port)
    : FakeFtpServer(std::move(address), port, Options{}) {}

FakeFtpServer::FakeFtpServer(std::string address, uint16_t port, Options options)
    : m_address(std::move(address)), m_options(options) {
    m_listenFd = OpenSocket(m_address, port, true, &m_port);
    if (m_listenFd < 0) m_listenError = errno;
}

FakeFtpServer::~FakeFtpServer() {
    Stop();
    CloseFd(m_listenFd);
}

sockaddr_in FakeFtpServer::SocketAddress() const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_port);
    inet_pton(AF_INET, m_address.c_str(), &addr.sin_addr);
    return addr;
}

void FakeFtpServer::Play(std::vector<Script> scripts) { Start(std::move(scripts), false); }

void FakeFtpServer::Play(const Script& script, int connections) {
    if (connections == kEveryConnection) {
        Start({script}, true);
    } else {
        Start(std::vector<Script>(static_cast<size_t>(std::max(connections, 0)), script), false);
    }
}

void FakeFtpServer::Start(std::vector<Script> scripts, bool everyConnection) {
    Wait();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
        m_dataReceived.clear();
        m_failure.clear();
        m_accepted = 0;
    }
    m_stop = false;
    m_deadline = NowMillis() + m_options.runLimitMillis;
    m_thread = std::thread([this, s = std::move(scripts), everyConnection]() mutable {
        Run(std::move(s), everyConnection);
    });
}

void FakeFtpServer::Wait() {
    if (m_thread.joinable()) m_thread.join();
}

void FakeFtpServer::Stop() {
    m_stop = true;
    Wait();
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

void FakeFtpServer::RecordLine(size_t connection, const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (connection < m_lines.size()) m_lines[connection].push_back(line);
}

void FakeFtpServer::RecordData(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dataReceived += bytes;
}

void FakeFtpServer::Run(std::vector<Script> scripts, bool everyConnection) {
    if (m_listenFd < 0) {
        Fail("not listening");
        return;
    }
    for (size_t i = 0; everyConnection || i < scripts.size(); ++i) {
        const int ready = WaitReadable(
            m_listenFd, everyConnection ? m_options.runLimitMillis : m_options.acceptWaitMillis,
            m_stop, m_deadline);
        if (ready != 1) {
            // Serving every connection ends when it is stopped, not with a failure.
            if (!everyConnection) Fail("no control connection " + std::to_string(i));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.emplace_back();
        }
        if (!PlayOne(scripts[everyConnection ? 0 : i], i)) return;
    }
}

// Plays one script on one accepted connection; false when the run must end.
bool FakeFtpServer::PlayOne(const Script& script, size_t index) {
    const int control = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (control < 0) {
        Fail("accept failed");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_accepted;
    }
    const Options& o = m_options;
    FakeConnection c(control, m_address, o, m_stop, m_deadline);
    const std::string where = "connection " + std::to_string(index) + " step ";
    bool dataCut = false;  // the data connection was cut: its steps are skipped

    // Reads one line and logs it: 1, 0 at end of stream, -1 on timeout.
    auto readLine = [&](std::string* line) {
        const int r = c.ReadLine(line, o.readWaitMillis);
        if (r == 1) RecordLine(index, *line);
        return r;
    };

    const auto& steps = script.Steps();
    for (size_t s = 0; s < steps.size(); ++s) {
        const Script::Step& step = steps[s];
        const std::string here = where + std::to_string(s) + ": ";
        std::string line;
        switch (step.kind) {
            case Script::Kind::Send:
                if (c.SendControl(step.text) != FakeConnection::Sent::Whole) return true;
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
            case Script::Kind::PasvNoListener:
                if (readLine(&line) != 1 || line != "PASV") {
                    Fail(here + "wanted PASV, got \"" + line.append("\""));
                    return true;
                }
                dataCut = false;
                if (!c.OpenDataPort(step.kind == Script::Kind::Pasv)) {
                    Fail(here + "cannot open a data port");
                    return true;
                }
                if (c.SendControl(c.PasvLine(step.text, step.hostNumbers)) !=
                    FakeConnection::Sent::Whole) {
                    return true;
                }
                break;
            case Script::Kind::AcceptData:
                if (dataCut) break;
                if (!c.AcceptData(o.acceptWaitMillis)) {
                    Fail(here + "no data connection");
                    return true;
                }
                break;
            case Script::Kind::SendData:
                if (dataCut) break;
                if (!c.HasData()) {
                    Fail(here + "no data connection to send on");
                    return true;
                }
                switch (c.SendData(step.text)) {
                    case FakeConnection::Sent::Whole:
                        break;
                    case FakeConnection::Sent::Cut:
                        dataCut = true;
                        break;
                    case FakeConnection::Sent::Silenced:
                        c.HoldSilent(o.silenceHoldMillis);
                        return true;
                    case FakeConnection::Sent::Failed:
                        Fail(here + "data send failed");
                        return true;
                }
                break;
            case Script::Kind::CloseData:
                c.CloseData();
                break;
            case Script::Kind::WaitDataClosed: {
                std::string received;
                const bool closed = c.DrainData(o.readWaitMillis, &received);
                RecordData(received);
                if (!closed) {
                    Fail(here + "the client did not close the data connection");
                    return true;
                }
                break;
            }
            case Script::Kind::CloseControl:
                return true;
            case Script::Kind::Silence:
                // Ends early when the client leaves; what it sends is kept.
                if (!c.HoldSilent(step.millis) && (m_stop || NowMillis() >= m_deadline))
                    return false;
                break;
            case Script::Kind::ExpectClose:
                for (int r; (r = readLine(&line)) != 0;) {
                    if (r < 0) {
                        Fail(here + "the client did not close the control connection");
                        return true;
                    }
                }
                break;
            case Script::Kind::Serve: {
                const std::string problem =
                    ServeDirectory(c, *step.directory, o,
                                   [this, index](const std::string& l) { RecordLine(index, l); });
                if (!problem.empty()) Fail(here + problem);
                return true;
            }
        }
    }
    return true;
}

}  // namespace tov::test
