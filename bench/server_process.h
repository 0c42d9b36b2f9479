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

private:
    bool Spawn(const std::string& program, const std::vector<std::string>& args);
    bool ReadLine(std::string* line, int timeoutMs);

    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_pending;
};

// The directory of the running executable, for finding the sibling programs.
std::string ExecutableDirectory();

}  // namespace tov::bench
