// A directory server in a child process of its own, under a descriptor
// limit of its own, so that a shortage the test brings about stays inside
// that child. The child reports its log lines and the answers to the
// test's commands on one pipe, one line each.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/net/directory_server.h"
#include "server/records/demo_directory.h"
#include "server/records/record_import.h"
#include "server/store/directory_open.h"
#include "tests/server/support/logfmt.h"

namespace tov::test {

// Helpers of the server's tests, in the server's terms.
using namespace ::tov::server;  // NOLINT(google-build-using-namespace)

// Moves this process into a network namespace of its own with loopback up,
// where that is permitted; true when it did.
inline bool EnterOwnNetworkNamespace() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &loopback) == 0;
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &loopback) == 0;
    close(fd);
    return up;
}

// Gives up the right to raise the descriptor limit past its hard value,
// which a process running as root may hold.
inline void DropRaiseLimitRight() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    const unsigned bit = 1u << (CAP_SYS_RESOURCE % 32);
    data[CAP_SYS_RESOURCE / 32].effective &= ~bit;
    data[CAP_SYS_RESOURCE / 32].permitted &= ~bit;
    (void)syscall(SYS_capset, &header, data);
}

class ForkedServer {
public:
    ~ForkedServer() { Stop(); }

    // Starts the server on address (any free port) with at most
    // `descriptors` open descriptors; false when the child reports no port.
    bool Start(const std::string& address, rlim_t descriptors, ServerConfig config) {
        // Telling a child that has already ended must not end the test.
        (void)signal(SIGPIPE, SIG_IGN);
        int commands[2];
        int reports[2];
        if (pipe2(commands, O_CLOEXEC) != 0) return false;
        if (pipe2(reports, O_CLOEXEC) != 0) return false;
        m_pid = fork();
        if (m_pid == 0) {
            close(commands[1]);
            close(reports[0]);
            RunChild(address, descriptors, std::move(config), commands[0], reports[1]);
        }
        close(commands[0]);
        close(reports[1]);
        m_commands = commands[1];
        m_reports = reports[0];
        const std::string first = NextReportStartingWith("port ", "error ");
        if (first.rfind("port ", 0) != 0) {
            m_error = first;
            return false;
        }
        m_port = static_cast<uint16_t>(std::stoi(first.substr(5)));
        m_maxClients = std::stoi(first.substr(first.find(" max ") + 5));
        return true;
    }

    uint16_t Port() const { return m_port; }
    int MaxClients() const { return m_maxClients; }
    const std::string& Error() const { return m_error; }
    const std::vector<std::string>& Reports() const { return m_lines; }

    // 'f': open descriptors until none is left; 'r': close them again.
    // Returns the child's answer.
    std::string Tell(char command, const char* answer) {
        if (write(m_commands, &command, 1) != 1) return "";
        return NextReportStartingWith(answer, answer);
    }

    // Every line reported so far, waiting up to `ms` for more.
    const std::vector<std::string>& Collect(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (ReadMore(deadline)) {
        }
        return m_lines;
    }

    int CountReports(const std::string& part) const {
        int count = 0;
        for (const std::string& line : m_lines) count += line.find(part) != std::string::npos;
        return count;
    }

    // True when the child was still running and ended cleanly when told to.
    bool Stop() {
        if (m_pid <= 0) return false;
        const char quit = 'q';
        (void)!write(m_commands, &quit, 1);
        int status = -1;
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            ended = waitpid(m_pid, &status, WNOHANG) == m_pid;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        close(m_commands);
        close(m_reports);
        m_pid = -1;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    [[noreturn]] static void RunChild(const std::string& address, rlim_t descriptors,
                                      ServerConfig config, int commands, int reports) {
        auto report = [reports](const std::string& line) {
            const std::string text = line + "\n";
            (void)!write(reports, text.data(), text.size());
        };
        DropRaiseLimitRight();
        const rlimit limit{descriptors, descriptors};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            report("error setrlimit");
            _exit(1);
        }
        std::string error;
        config.database =
            "file:tovdird-forked-" + std::to_string(getpid()) + "?mode=memory&cache=shared";
        config.listenAddress = address;
        config.port = 0;
        config.log = report;
        auto keeper = OpenDirectory(config.database, error);
        if (keeper == nullptr || !StoreRecords(*keeper, DemoRecords(), error)) {
            report("error " + error);
            _exit(1);
        }
        {
            DirectoryServer server;
            if (!server.Start(config, error)) {
                report("error " + error);
                _exit(0);
            }
            report("port " + std::to_string(server.Port()) + " max " +
                   std::to_string(server.MaxClients()));
            std::vector<int> hoard;
            char command = 0;
            while (read(commands, &command, 1) == 1 && command != 'q') {
                if (command == 'f') {
                    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
                        hoard.push_back(fd);
                    }
                    report("filled " + std::to_string(hoard.size()));
                } else if (command == 'r') {
                    for (const int fd : hoard) close(fd);
                    hoard.clear();
                    report("released");
                }
            }
            server.Stop();
        }
        _exit(0);
    }

    bool ReadMore(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{m_reports, POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[1024];
        const ssize_t n = read(m_reports, buffer, sizeof buffer);
        if (n <= 0) return false;
        m_pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = m_pending.find('\n')) != std::string::npos;) {
            m_lines.push_back(m_pending.substr(0, end));
            // The server's own lines, between the child's answers.
            if (m_lines.back().rfind("level=", 0) == 0) (void)CheckedLogLine(m_lines.back(), false);
            m_pending.erase(0, end + 1);
        }
        return true;
    }

    std::string NextReportStartingWith(const std::string& a, const std::string& b) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            for (; m_seen < m_lines.size(); ++m_seen) {
                const std::string& line = m_lines[m_seen];
                if (line.rfind(a, 0) == 0 || line.rfind(b, 0) == 0) return m_lines[m_seen++];
            }
            if (!ReadMore(deadline)) return "";
        }
    }

    pid_t m_pid = -1;
    int m_commands = -1;
    int m_reports = -1;
    uint16_t m_port = 0;
    int m_maxClients = 0;
    std::string m_error;
    std::string m_pending;
    std::vector<std::string> m_lines;
    size_t m_seen = 0;
};

}  // namespace tov::test
