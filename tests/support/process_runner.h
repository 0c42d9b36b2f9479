// Runs a program with arguments, collects its standard output and error, and
// waits for it with a time limit (then kills it).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace tov::test {

struct ProcessResult {
    int status = -1;  // exit status, or -1 when killed or not started
    std::string out;
    std::string err;
};

// Both pipes are drained in one poll loop, because a child that fills a pipe nobody reads would
// block. Output gathered before a timeout is still returned, with status -1.
inline ProcessResult RunProcess(const std::vector<std::string>& args, int timeoutSeconds = 30) {
    ProcessResult result;
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
    if (pipe2(errPipe, O_CLOEXEC) != 0) return result;
    ChildProcess child;
    (void)child.Start(args, outPipe[1], errPipe[1]);
    // The parent's write ends must go before the loop: while they stay open, read never reports
    // end of file and the loop runs until the deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            child.Kill();
            killed = true;
            break;
        }
        // A timeout or an interrupted poll comes back here to work out the remaining time afresh.
        if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, since a hangup can arrive as POLLHUP without POLLIN; the read
            // then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Only a timeout leaves descriptors open here.
    for (pollfd& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    const int status = child.Wait();
    if (!killed) result.status = status;
    return result;
}

}  // namespace tov::test
