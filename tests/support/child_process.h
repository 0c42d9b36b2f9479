// A program a test runs as a child process: started with its standard
// output and error where the test wants them, and stopped (SIGTERM, then
// SIGKILL after a bound) when the test is done or the object goes away.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tov::test {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs the program args[0] with `args`. The child writes its standard
    // output to `out` and its standard error to `err` (-1: where the test
    // writes). With `limitSeconds`, an alarm ends a child left running.
    bool Start(const std::vector<std::string>& args, int out = -1, int err = -1,
               unsigned limitSeconds = 0) {
        m_status = -1;
        m_pid = fork();
        if (m_pid == 0) {
            if (out >= 0) dup2(out, STDOUT_FILENO);
            if (err >= 0) dup2(err, STDERR_FILENO);
            if (limitSeconds > 0) alarm(limitSeconds);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return m_pid > 0;
    }

    // False once the child has ended (and been reaped).
    bool Running() {
        if (m_pid <= 0) return false;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) != m_pid) return true;
        Reaped(status);
        return false;
    }

    void Signal(int signal) const {
        if (m_pid > 0) kill(m_pid, signal);
    }

    // True when the child ends within `timeout`.
    bool WaitFor(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (Running()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Waits for the child however long it takes; its exit status.
    int Wait() {
        if (m_pid > 0) {
            int status = 0;
            waitpid(m_pid, &status, 0);
            Reaped(status);
        }
        return m_status;
    }

    // SIGKILL, and waits for it.
    void Kill() {
        Signal(SIGKILL);
        Wait();
        m_status = -1;
    }

    // SIGTERM, then SIGKILL when it has not ended after `grace`. The exit
    // status, -1 when it had to be killed or ended by a signal.
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
        if (m_pid <= 0) return m_status;
        Signal(SIGTERM);
        if (!WaitFor(grace)) Kill();
        return m_status;
    }

    pid_t Pid() const { return m_pid; }
    // The exit status once the child has ended normally, else -1.
    int ExitStatus() const { return m_status; }

private:
    void Reaped(int status) {
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_pid = -1;
    }

    pid_t m_pid = -1;
    int m_status = -1;
};

}  // namespace tov::test
