// tovdird: the reference directory server.
#include <pthread.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/secret_file.h"
#include "server/app/command_failure.h"
#include "server/app/records_command.h"
#include "server/net/directory_server.h"
#include "server/records/demo_directory.h"
#include "server/records/record_csv.h"
#include "server/records/record_import.h"
#include "server/service/config_file.h"
#include "server/service/metrics_endpoint.h"
#include "server/service/run_as.h"
#include "server/service/server_log.h"
#include "server/store/directory_open.h"
#include "server/store/postgres/postgres_store.h"

#ifndef TOV_VERSION
#define TOV_VERSION "unknown"
#endif

using tov::server::Fail;
using tov::server::kExitUsage;

namespace {

// A name for the in-memory database that every connection of this process shares.
std::string MemoryDatabase() {
    return "file:tovdird-" + std::to_string(getpid()) + "?mode=memory&cache=shared";
}

}  // namespace

namespace {

// Every option but --config may be set in the configuration file.
std::vector<tov::server::ConfigKey> ConfigKeys() {
    using tov::server::ConfigValue;
    return {{"listen", ConfigValue::Text},
            {"db", ConfigValue::Text},
            {"import", ConfigValue::TextList},
            {"import-only", ConfigValue::Flag},
            {"demo", ConfigValue::Flag},
            {"user", ConfigValue::Text},
            {"password-file", ConfigValue::Text},
            {"idle-timeout", ConfigValue::Integer},
            {"max-clients", ConfigValue::Integer},
            {"max-per-address", ConfigValue::Integer},
            {"login-timeout", ConfigValue::Number},
            {"pasv-ports", ConfigValue::Text},
            {"threads", ConfigValue::Integer},
            {"verbose", ConfigValue::Flag},
            {"log-file", ConfigValue::Text},
            {"metrics-listen", ConfigValue::Text},
            {"run-as", ConfigValue::Text}};
}

// Checks of the options that name an address or a range, so that a fault
// is found as the option is read, from the command line or from the file.
CLI::Validator ListenAddressCheck() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::string address;
            uint16_t port = 0;
            if (tov::server::ParseListenAddress(text, address, port)) return {};
            return "wants ADDR:PORT with a dotted IPv4 address, not " + text;
        },
        "ADDR:PORT");
}

CLI::Validator PortRangeCheck() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            tov::server::PortRange range;
            if (tov::server::ParsePortRange(text, range)) return {};
            return "wants LOW-HIGH within 1-65535, or 0, not " + text;
        },
        "LOW-HIGH");
}

int Serve(int argc, char** argv) {
    using namespace tov::server;
    // A SIGHUP during start-up (a long import) must not end the process
    // either; once serving, sigwait takes it, blocked signals staying pending.
    (void)std::signal(SIGHUP, SIG_IGN);
    CLI::App app{"tovdird: a directory server that answers DllTovFtpCtrl queries over FTP."};
    app.set_version_flag("--version", std::string("tovdird ") + TOV_VERSION);
    app.footer("To change the records of a database file: tovdird records --help");

    std::string listen = "127.0.0.1:2121";
    std::string database;
    std::vector<std::string> imports;
    bool importOnly = false;
    bool demo = false;
    std::string user = "aa";
    std::string passwordFile;
    int idleTimeout = 60;
    int maxClients = 64;
    int maxPerAddress = 16;
    double loginTimeout = 30;
    int threads = 0;
    std::string passivePorts =
        std::to_string(kDefaultPassivePorts.low) + "-" + std::to_string(kDefaultPassivePorts.high);
    bool verbose = false;
    std::string configFile;
    std::string logFile;
    std::string metricsListen;
    std::string runAs;

    app.add_option("--config", configFile,
                   "TOML file of options, each key named as its long option; the command line "
                   "wins")
        ->check(CLI::ExistingFile);
    app.add_option("--listen", listen, "Address and port to listen on (port 0: any free port)")
        ->check(ListenAddressCheck())
        ->capture_default_str();
    app.add_option("--db", database,
                   "Directory to serve: an SQLite database file, or a postgresql:// URI "
                   "(default: SQLite in memory)");
    app.add_option("--import", imports, "Add the records of a CSV file (repeatable)")
        ->check(CLI::ExistingFile);
    app.add_flag("--import-only", importOnly, "Import, then exit without serving");
    app.add_flag("--demo", demo, "Serve a sample directory (added when the database is empty)");
    app.add_option("--user", user, "User name clients must log in with")->capture_default_str();
    app.add_option("--password-file", passwordFile,
                   "File whose first line is the password clients must give (default: zq, "
                   "or $TOVDIRD_PASSWORD)");
    app.add_option("--idle-timeout", idleTimeout, "Seconds a silent client is kept")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    app.add_option("--max-clients", maxClients, "Clients served at once")
        ->check(CLI::Range(1, 10000))
        ->capture_default_str();
    app.add_option("--max-per-address", maxPerAddress,
                   "Connections at once from one source address; more get 421")
        ->check(CLI::Range(1, 10000))
        ->capture_default_str();
    app.add_option("--login-timeout", loginTimeout,
                   "Seconds from connecting to a completed login (lines sent meanwhile do not "
                   "extend it)")
        ->check(CLI::Range(0.001, 86400.0))
        ->capture_default_str();
    app.add_option("--pasv-ports", passivePorts,
                   "Ports of passive data connections, LOW-HIGH (0: any free port)")
        ->check(PortRangeCheck())
        ->capture_default_str();
    app.add_option("--threads", threads,
                   "Threads serving all connections (0: a few, after the "
                   "processor count)")
        ->check(CLI::Range(0, 256))
        ->capture_default_str();
    app.add_flag("-v,--verbose", verbose, "Log every connection and command (never a password)");
    app.add_option("--log-file", logFile,
                   "Append log lines to this file, reopened on SIGHUP (default: standard error)");
    app.add_option("--metrics-listen", metricsListen,
                   "Serve Prometheus metrics over HTTP on ADDR:PORT (default: off)")
        ->check(ListenAddressCheck());
    app.add_option("--run-as", runAs, "Run as this user once the sockets are bound");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::cout << app.version() << '\n';
        return 0;
    } catch (const CLI::ParseError& e) {
        return Fail(e.what(), kExitUsage);
    }
    if (!configFile.empty()) {
        std::string error;
        if (!ApplyConfigFile(app, ConfigKeys(), configFile, error)) return Fail(error, kExitUsage);
    }

    // The checks above have passed: these parse.
    ServerConfig config;
    (void)ParseListenAddress(listen, config.listenAddress, config.port);
    (void)ParsePortRange(passivePorts, config.passivePorts);
    config.credentials.user = user;
    if (!passwordFile.empty()) {
        std::string error;
        if (!tov::tools::ReadSecretFile(passwordFile, config.credentials.password, error)) {
            return Fail(error, kExitUsage);
        }
    } else if (const char* fromEnvironment = std::getenv("TOVDIRD_PASSWORD")) {
        config.credentials.password = fromEnvironment;
    }
    config.idleTimeoutSeconds = idleTimeout;
    config.maxClients = maxClients;
    config.maxPerAddress = maxPerAddress;
    config.loginTimeout = std::chrono::milliseconds(std::llround(loginTimeout * 1000));
    config.threads = threads;
    config.verbose = verbose;
    config.database = database.empty() ? MemoryDatabase() : database;
    std::string metricsAddress;
    uint16_t metricsPort = 0;
    if (!metricsListen.empty())
        (void)ParseListenAddress(metricsListen, metricsAddress, metricsPort);

    LogOutput log;
    if (!logFile.empty()) {
        std::string error;
        if (!log.OpenFile(logFile, error)) return Fail(error);
    }
    config.log = [&log](const std::string& line) { log.Write(line); };
    config.metrics = NewServerMetrics();

    // The first connection keeps an in-memory directory alive while serving.
    std::string error;
    std::unique_ptr<DirectoryConnection> store = OpenDirectory(config.database, error);
    if (store == nullptr) {
        return Fail("cannot open " + HidePassword(config.database) + ": " + error);
    }
    if (!imports.empty()) {
        std::vector<size_t> counts;
        CsvProblems problems;
        if (!ImportRecordCsvFiles(store.get(), imports, counts, problems)) {
            return Fail(problems.Report() + "\ntovdird: nothing was imported");
        }
        for (size_t i = 0; i < imports.size(); ++i) {
            log.Write("imported " + std::to_string(counts[i]) + " records from " + imports[i]);
        }
    }
    if (demo && store->RecordCount() == 0 && !StoreRecords(*store, DemoRecords(), error)) {
        return Fail("cannot store the sample directory: " + error);
    }
    if (importOnly) return 0;

    // Signals are taken by sigwait below, never by a handler on a serving
    // thread; every thread started from here on inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    (void)std::signal(SIGPIPE, SIG_IGN);

    DirectoryServer server;
    if (!server.Start(config, error)) return Fail(error);
    MetricsEndpoint metrics;
    const auto stopWith = [&](const std::string& message) {
        metrics.Stop();
        server.Stop();
        return Fail(message);
    };
    if (!metricsListen.empty() &&
        !metrics.Start(metricsAddress, metricsPort, config.metrics, error)) {
        return stopWith(error);
    }
    if (!runAs.empty()) {
        if (!RunAs(runAs, error)) return stopWith(error);
        // The serving threads open more database connections as they need
        // them: the new user must be able to, or lookups would fail later.
        const std::unique_ptr<DirectoryConnection> asUser = OpenDirectory(config.database, error);
        if (asUser == nullptr) {
            return stopWith("--run-as " + runAs + ": cannot open " + HidePassword(config.database) +
                            ": " + error);
        }
    }
    log.Write("serving " + std::to_string(store->RecordCount()) + " records on " +
              config.listenAddress + ":" + std::to_string(server.Port()));
    if (!metricsListen.empty()) {
        log.Write("metrics on http://" + metricsAddress + ":" + std::to_string(metrics.Port()) +
                  "/metrics");
    }
    // Only an in-memory SQLite directory needs a connection kept open; the
    // serving threads open their own.
    if (IsPostgresLocation(config.database)) store.reset();

    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (signal != SIGHUP) break;
        // SIGHUP: the log file was rotated; the server goes on either way.
        if (!log.WritesToFile()) {
            log.Write("SIGHUP: logging to standard error, no file to reopen");
        } else if (log.Reopen(error)) {
            log.Write("SIGHUP: log reopened");
        } else {
            log.Write("SIGHUP: " + error);
        }
    }
    log.Write("stopping");
    metrics.Stop();
    server.Stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (tov::server::IsRecordsCommand(argc, argv)) {
            return tov::server::RunRecordsCommand(argc, argv);
        }
        return Serve(argc, argv);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}
