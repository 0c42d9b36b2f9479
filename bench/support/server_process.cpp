/*
 * Runs a server as a forked child whose standard output comes back through a pipe, and places
 * client and server on chosen CPUs. Both start methods go through Spawn, then wait for a line or
 * for an accepted connection, and call Stop if that fails. ReadLine carries unread pipe bytes over
 * in m_pending, so the start-up wait and later Snapshot calls read one continuous stream. The CPU
 * functions share the affinity mask saved at their first use.
 */
#include "bench/support/server_process.h"
#include "bench/support/monotonic_clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bench/support/monotonic_clock.h"

namespace tov::bench {

ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::Spawn(const std::string& program, const std::vector<std::string>& args) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    // Built before fork, so the child need not allocate. The pointers borrow from program and
    // args, which outlive their use here.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
    }
    if (pid == 0) {
        // The server goes when this process goes, however that happens.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (m_cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(m_cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        // The copy on standard output does not inherit close-on-exec, so it survives execv while
        // both original pipe ends close.
        dup2(pipeFds[1], STDOUT_FILENO);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; _exit leaves the parent's exit handlers and copied stdio
        // buffers alone.
        _exit(127);
    }
    // With the parent's write end closed, read can report end of file once the server exits.
    close(pipeFds[1]);
    m_pid = pid;
    m_output = pipeFds[0];
    m_pending.clear();
    return true;
}

bool ServerProcess::Start(const std::string& program, const std::vector<std::string>& args) {
    if (!Spawn(program, args)) return false;
    std::string line;
    while (ReadLine(&line, 10000)) {
        if (line == "ready") return true;
    }
    Stop();
    return false;
}

bool ServerProcess::StartAndConnect(const std::string& program,
                                    const std::vector<std::string>& args, const char* host,
                                    int port) {
    if (!Spawn(program, args)) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &sa.sin_addr);
    const long deadline = NowMs() + 10000;
    while (NowMs() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected =
            fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        if (fd >= 0) close(fd);
        if (connected) return true;
        // A server that died early ends the wait at once. It has been reaped here, so m_pid is
        // cleared to keep Stop from signalling an id the system may reuse.
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            break;
        }
        usleep(10000);
    }
    Stop();
    return false;
}

bool ServerProcess::ReadLine(std::string* line, int timeoutMs) {
    // One deadline covers all the partial reads of a line, so output without a newline cannot
    // extend the wait.
    const long deadline = NowMs() + timeoutMs;
    for (;;) {
        size_t lf = m_pending.find('\n');
        if (lf != std::string::npos) {
            *line = m_pending.substr(0, lf);
            // One read may bring several lines; the rest stays for the next call.
            m_pending.erase(0, lf + 1);
            return true;
        }
        long left = deadline - NowMs();
        if (left <= 0 || m_output < 0) return false;
        pollfd p{m_output, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[512];
        ssize_t n = read(m_output, buffer, sizeof buffer);
        if (n <= 0) return false;
        m_pending.append(buffer, static_cast<size_t>(n));
    }
}

bool ServerProcess::Snapshot(ServerCost* cost) {
    if (m_pid < 0 || kill(m_pid, SIGUSR1) != 0) return false;
    std::string line;
    // Other output may come before the answer; lines that do not yield all five counters are
    // skipped.
    while (ReadLine(&line, 5000)) {
        if (std::sscanf(line.c_str(), "stats %ld %ld %ld %ld %ld", &cost->sessions, &cost->queries,
                        &cost->records, &cost->cpuMicroseconds, &cost->eofTimeouts) == 5) {
            return true;
        }
    }
    return false;
}

void ServerProcess::Stop() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        const long deadline = NowMs() + 5000;
        int status = 0;
        // Zero means the child still runs. Any other result ends the loop, and the cleared members
        // make a second Stop, such as the destructor's, do nothing.
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (NowMs() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            usleep(2000);
        }
        m_pid = -1;
    }
    if (m_output >= 0) {
        close(m_output);
        m_output = -1;
    }
}

namespace {

cpu_set_t g_originalMask;
bool g_maskSaved = false;

// Saves once only: a later call could otherwise record an already pinned mask as the original.
void SaveMask() {
    if (!g_maskSaved) {
        CPU_ZERO(&g_originalMask);
        sched_getaffinity(0, sizeof g_originalMask, &g_originalMask);
        g_maskSaved = true;
    }
}

}  // namespace

void PinToCpu(int cpu) {
    SaveMask();
    if (cpu < 0) {
        sched_setaffinity(0, sizeof g_originalMask, &g_originalMask);
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

void PickCpus(int* client, int* server) {
    SaveMask();
    *client = -1;
    *server = -1;
    // The last two allowed CPUs: CPU 0 tends to take the most interrupts.
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (!CPU_ISSET(cpu, &g_originalMask)) continue;
        // Reads the saved mask, so earlier pinning does not narrow the choice. With CPUs 0 to 7
        // allowed, the server gets 7 and the client 6; with one allowed, both end as -1.
        if (*server < 0) {
            *server = cpu;
        } else {
            *client = cpu;
            return;
        }
    }
    *server = -1;
}

std::string ExecutableDirectory() {
    char path[4096];
    // readlink adds no terminator, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash != nullptr) *slash = '\0';
    return path;
}

}  // namespace tov::bench
