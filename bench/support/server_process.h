// Starts a server program as a child process, waits until it listens, asks
// it for its own cost counters, and stops it. A started server also stops
// by itself (its own time limit, and when this process dies).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tov::bench {

struct ServerCost {
    long sessions = 0;
    long queries = 0;
    long records = 0;
    long cpuMicroseconds = 0;
    long eofTimeouts = 0;
};

class ServerProcess {
public:
    ServerProcess() = default;
    // Runs the server on this one CPU (-1: wherever the system likes).
    explicit ServerProcess(int cpu) : m_cpu(cpu) {}
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Runs program with args; true once it printed "ready" (within 10 s).
    bool Start(const std::string& program, const std::vector<std::string>& args);
    // For a server that prints nothing: true once host:port accepts a
    // connection (within 10 s).
    bool StartAndConnect(const std::string& program, const std::vector<std::string>& args,
                         const char* host, int port);
    // The benchmark server's counters so far (it answers SIGUSR1 on stdout).
    bool Snapshot(ServerCost* cost);
    // SIGTERM, then SIGKILL if it has not gone within 5 s.
    void Stop();
    // The running server's process id, or -1.
    pid_t Pid() const { return m_pid; }

private:
    bool Spawn(const std::string& program, const std::vector<std::string>& args);
    bool ReadLine(std::string* line, int timeoutMs);

    int m_cpu = -1;
    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_pending;
};

// Pins the calling process to one CPU; -1 restores the mask it had first.
void PinToCpu(int cpu);
// Two CPUs for a client and its server, apart from each other; -1 when the
// machine has fewer than two that this process may use.
void PickCpus(int* client, int* server);

// The directory of the running executable, for finding the sibling programs.
std::string ExecutableDirectory();

}  // namespace tov::bench
