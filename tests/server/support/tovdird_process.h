// The tovdird program in a child process, logging to a file of the test's
// own; for tests of what an operator sees: log lines, signals, options.
// The child ends itself after a minute should the test never stop it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/support/logfmt.h"
#include "tests/support/child_process.h"

namespace tov::test {

// Helpers of the server's tests, in the server's terms.
using namespace ::tov::server;  // NOLINT(google-build-using-namespace)

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteWholeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class TovdirdProcess {
public:
    // `name` makes the files of this process: NAME.log and NAME.err in the
    // test's temporary folder.
    explicit TovdirdProcess(const std::string& name)
        : m_logPath(::testing::TempDir() + "/" + name + ".log"),
          m_errPath(::testing::TempDir() + "/" + name + ".err") {
        (void)std::remove(m_logPath.c_str());
        (void)std::remove(m_errPath.c_str());
    }
    // Every line the process logged must read as logfmt.
    ~TovdirdProcess() {
        (void)m_child.Stop();
        (void)CheckedLogFile(Log());
    }
    TovdirdProcess(const TovdirdProcess&) = delete;
    TovdirdProcess& operator=(const TovdirdProcess&) = delete;

    // Starts tovdird with `args` and --log-file (or, without one, with its
    // standard error in the log's place); true once it logs its "serving"
    // line.
    bool Start(std::vector<std::string> args, bool logFile = true) {
        if (logFile) args.insert(args.begin(), {"--log-file", m_logPath});
        args.insert(args.begin(), TOVDIRD_PROGRAM);
        const int err = open((logFile ? m_errPath : m_logPath).c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool started = err >= 0 && m_child.Start(args, -1, err, 60);
        if (err >= 0) close(err);
        return started && WaitForLog(" event=serving ");
    }

    // True once the log holds `part` (within 10 s), or false when the
    // program ended first.
    bool WaitForLog(const std::string& part, const std::string& path = {}) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ReadWholeFile(path.empty() ? m_logPath : path).find(part) != std::string::npos) {
                return true;
            }
            if (!Running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool Running() { return m_child.Running(); }

    void Signal(int signal) const { m_child.Signal(signal); }

    // SIGTERM, then the exit status (-1 when it had to be killed).
    int Stop() { return m_child.Stop(); }

    pid_t Pid() const { return m_child.Pid(); }
    const std::string& LogPath() const { return m_logPath; }
    std::string Log() const { return ReadWholeFile(m_logPath); }
    std::string Errors() const { return ReadWholeFile(m_errPath); }
    // The port after "WHAT ADDRESS:" in the log (listen=127.0.0.1:), 0 when
    // there is none.
    uint16_t LoggedPort(const std::string& what) const {
        const std::string log = Log();
        const size_t at = log.find(what);
        if (at == std::string::npos) return 0;
        return static_cast<uint16_t>(std::atoi(log.c_str() + at + what.size()));
    }

private:
    std::string m_logPath;
    std::string m_errPath;
    tov::test::ChildProcess m_child;
};

}  // namespace tov::test
