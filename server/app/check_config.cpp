/*
 * Tries out what a start would use and collects every fault instead of stopping at the first. The
 * options are turned into a ServerConfig, and the later checks work from that and from the
 * options: login, database, imports, log file, then ports. Each check adds to one of two lists in
 * a shared Problems, and the lists decide the exit status at the end. Nothing is kept open for
 * serving.
 */
#include "server/app/check_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "server/app/command_failure.h"
#include "server/app/default_login.h"
#include "server/net/directory_server.h"
#include "server/records/record_import.h"
#include "server/service/server_log.h"
#include "server/store/directory_open.h"
#include "server/store/postgres/postgres_store.h"

namespace tov::server {
namespace {

// Kept apart because the exit status depends on which list has entries.
struct Problems {
    std::vector<std::string> options;  // faults of the options themselves
    std::vector<std::string> system;   // what the options name cannot be used
};

// Empty when a TCP socket can be bound to address:port, else the reason.
// The socket is closed at once: the check holds no port.
std::string BindProblem(const std::string& address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    // With this option, connections of a stopped server still in TIME_WAIT do not make the port
    // look taken.
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    (void)inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    std::string problem;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        // The reason is copied before close, which may change errno.
        problem = std::strerror(errno);
    }
    close(fd);
    return problem;
}

void CheckPort(const std::string& what, const std::string& address, uint16_t port,
               Problems& problems) {
    const std::string problem = BindProblem(address, port);
    if (problem.empty()) return;
    problems.system.push_back("cannot bind the " + what + " " + address + ":" +
                              std::to_string(port) + ": " + problem);
}

// At least one passive port must be free; a range all taken refuses every
// data connection.
void CheckPassivePorts(const ServerConfig& config, Problems& problems) {
    const PortRange& range = config.passivePorts;
    // A low end of 0 means no range is set, so there is nothing to try.
    if (range.low == 0) return;
    std::string last;
    // The counter is wider than a port: at a high end of 65535 a 16-bit one would wrap to 0 and
    // loop for ever.
    for (uint32_t port = range.low; port <= range.high; ++port) {
        last = BindProblem(config.listenAddress, static_cast<uint16_t>(port));
        // One free port is enough: if 50000 is taken and 50001 is free, no problem is recorded.
        // Otherwise the message gives the reason of the last port tried.
        if (last.empty()) return;
    }
    problems.system.push_back("no passive port of " + std::to_string(range.low) + "-" +
                              std::to_string(range.high) + " can be bound on " +
                              config.listenAddress + ": " + last);
}

void CheckDatabase(const ServerConfig& config, bool memory, Problems& problems) {
    if (memory) return;
    // The location may be a URI with a password, so messages show the masked form.
    const std::string shown = HidePassword(config.database);
    std::string error;
    if (!CheckDirectory(config.database, error)) {
        problems.system.push_back("cannot open " + shown + ": " + error);
    }
}

}  // namespace

int RunCheckConfig(const ServeOptions& options) {
    Problems problems;
    problems.options = options.configFaults;
    ServerConfig config;
    std::string error;
    const bool configured = ToServerConfig(options, config, error);
    // The run goes on after this fault, so that one pass reports the others too.
    if (!configured) problems.options.push_back(error);
    // An import-only run listens on nothing, so the login and the ports do not matter to it.
    const bool serves = !options.importOnly;
    // Without its password file the login is not known yet.
    const DefaultLoginCheck login = CheckDefaultLogin(options, config);
    // Just a refusal counts as a problem; a warning is not printed here and leaves the status
    // alone.
    if (configured && serves && login.verdict == DefaultLoginVerdict::Refuse) {
        problems.options.push_back(login.message);
    }
    CheckDatabase(config, options.database.empty(), problems);
    if (!options.imports.empty()) {
        std::vector<size_t> counts;
        CsvProblems csv;
        // With no store the files are read and checked, but no record is inserted.
        if (!ImportRecordCsvFiles(nullptr, options.imports, counts, csv)) {
            for (const std::string& message : csv.Shown()) problems.system.push_back(message);
        }
    }
    if (!options.logFile.empty()) {
        LogOutput log;
        if (!log.OpenFile(options.logFile, error)) problems.system.push_back(error);
    }
    if (serves) {
        CheckPort("listen address", config.listenAddress, config.port, problems);
        CheckPassivePorts(config, problems);
        if (!options.metricsListen.empty()) {
            std::string address;
            uint16_t port = 0;
            (void)ParseListenAddress(options.metricsListen, address, port);
            CheckPort("metrics address", address, port, problems);
        }
    }
    // Faults of the options are printed first, as they decide the status.
    for (const auto* list : {&problems.options, &problems.system}) {
        for (const std::string& problem : *list) Fail(problem);
    }
    const size_t count = problems.options.size() + problems.system.size();
    if (count == 0) {
        std::cout << "tovdird: "
                  << (options.configFile.empty() ? "the options" : options.configFile)
                  << ": no problem found\n";
        return 0;
    }
    // The status Fail returns is dropped, because the next line picks it.
    Fail(std::to_string(count) + (count == 1 ? " problem" : " problems") + " found");
    // One option fault outweighs the rest: with 1 option fault and 2 system faults the line says 3
    // problems and the status is kExitUsage.
    return problems.options.empty() ? kFailure : kExitUsage;
}

}  // namespace tov::server
