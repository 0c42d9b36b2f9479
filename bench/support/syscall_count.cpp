/*
 * Runs a command under strace and turns the summary table into a map from call name to count. The
 * table goes through a temporary file, which keeps it apart from the command's own output, and the
 * file is removed after parsing.
 */
#include "bench/support/syscall_count.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tov::bench {

bool CountSyscalls(const std::vector<std::string>& command, SyscallCounts* counts) {
    char outPath[] = "/tmp/tov-bench-strace-XXXXXX";
    int fd = mkstemp(outPath);
    if (fd < 0) return false;
    // Only the unique name is needed; strace opens the file itself by path.
    close(fd);
    std::vector<std::string> args = {"strace", "-f", "-c", "-U", "name,calls", "-o", outPath, "--"};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execvp("strace", argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // strace passes on the command's exit status, so this covers a failure of either; 127 means
    // strace could not be run.
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    counts->clear();
    if (FILE* f = std::fopen(outPath, "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            char name[64];
            long calls = 0;
            // The heading and the dashed rules have no number in second place and drop out. The
            // "total" row is skipped because TotalCalls would count everything twice.
            if (std::sscanf(line, "%63s %ld", name, &calls) == 2 &&
                std::strcmp(name, "total") != 0) {
                (*counts)[name] += calls;
            }
        }
        (void)std::fclose(f);
    } else {
        ok = false;
    }
    unlink(outPath);
    return ok && !counts->empty();
}

long TotalCalls(const SyscallCounts& counts) {
    long total = 0;
    for (const auto& [name, calls] : counts) total += calls;
    return total;
}

}  // namespace tov::bench
