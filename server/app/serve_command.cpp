#include "server/app/serve_command.h"

#include <pthread.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include "server/app/check_config.h"
#include "server/app/command_failure.h"
#include "server/app/default_login.h"
#include "server/app/serve_options.h"
#include "server/app/serve_reload.h"
#include "server/net/directory_server.h"
#include "server/records/demo_directory.h"
#include "server/records/record_import.h"
#include "server/service/run_as.h"
#include "server/service/server_log.h"
#include "server/store/directory_open.h"
#include "server/store/postgres/postgres_store.h"
#include "server/tls/tls_demo_certificate.h"

namespace tov::server {
namespace {

// Opens the directory and adds the imports and the sample to it. Null after
// reporting the failure. The connection keeps an in-memory directory alive
// while serving.
std::unique_ptr<DirectoryConnection> OpenAndFill(const ServeOptions& options,
                                                 const ServerConfig& config, LogOutput& log) {
    std::string error;
    std::unique_ptr<DirectoryConnection> store = OpenDirectory(config.database, error);
    if (store == nullptr) {
        Fail("cannot open " + HidePassword(config.database) + ": " + error);
        return nullptr;
    }
    if (store->DuplicatesRemoved() > 0) {
        log.Write(LogEvent(LogLevel::Warn, "duplicates-removed")
                      .Add("records", store->DuplicatesRemoved())
                      .Add("msg",
                           "the upgrade of the tables removed records held twice, "
                           "keeping the first of each")
                      .Text());
    }
    if (!options.imports.empty()) {
        // The directory becomes the files' records, so that a restart with
        // the same imports leaves it as it was.
        ImportOptions replace;
        replace.replace = true;
        std::vector<size_t> counts;
        size_t skipped = 0;
        CsvProblems problems;
        if (!ImportRecordCsvFiles(store.get(), options.imports, replace, counts, skipped,
                                  problems)) {
            Fail(problems.Report() + "\ntovdird: nothing was imported");
            return nullptr;
        }
        for (size_t i = 0; i < options.imports.size(); ++i) {
            log.Write(LogEvent(LogLevel::Info, "imported")
                          .Add("records", counts[i])
                          .Add("file", options.imports[i])
                          .Text());
        }
    }
    if (options.demo && store->RecordCount() == 0 && !StoreRecords(*store, DemoRecords(), error)) {
        Fail("cannot store the sample directory: " + error);
        return nullptr;
    }
    return store;
}

// Signals are taken by sigwait, never by a handler on a serving thread;
// every thread started after this inherits the mask.
sigset_t BlockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    (void)std::signal(SIGPIPE, SIG_IGN);
    return signals;
}

// Waits for SIGINT or SIGTERM; a SIGHUP reopens the log file, then reloads.
void RunUntilStopped(const sigset_t& signals, LogOutput& log, const std::function<void()>& reload) {
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (signal != SIGHUP) return;
        // SIGHUP: the log file was rotated; the server goes on either way.
        std::string error;
        if (!log.WritesToFile()) {
            log.Write(LogEvent(LogLevel::Info, "sighup")
                          .Add("log", "stderr")
                          .Add("msg", "logging to standard error, no file to reopen")
                          .Text());
        } else if (log.Reopen(error)) {
            log.Write(LogEvent(LogLevel::Info, "sighup").Add("log", "reopened").Text());
        } else {
            log.Write(LogEvent(LogLevel::Error, "sighup")
                          .Add("log", "kept")
                          .Add("problem", error)
                          .Text());
        }
        reload();
    }
}

}  // namespace

int RunServeCommand(int argc, char** argv) {
    // A SIGHUP during start-up (a long import) must not end the process
    // either; once serving, sigwait takes it, blocked signals staying pending.
    (void)std::signal(SIGHUP, SIG_IGN);
    ServeOptions options;
    if (const std::optional<int> status = ReadServeOptions(argc, argv, options)) return *status;
    if (options.checkConfig) return RunCheckConfig(options);
    ServerConfig config;
    std::string error;
    if (!ToServerConfig(options, config, error)) return Fail(error, kExitUsage);
    if (options.importOnly && options.database.empty() && !options.demo) {
        return Fail(
            "--import-only without --db would import into a directory in memory that is gone "
            "when tovdird exits; name the database with --db",
            kExitUsage);
    }
    const DefaultLoginCheck defaultLogin = CheckDefaultLogin(options, config);
    if (!options.importOnly && defaultLogin.verdict == DefaultLoginVerdict::Refuse) {
        return Fail(defaultLogin.message, kExitUsage);
    }
    if (!options.metricsListen.empty()) {
        (void)ParseListenAddress(options.metricsListen, config.metricsAddress, config.metricsPort);
    }

    LogOutput log;
    if (!options.logFile.empty() && !log.OpenFile(options.logFile, error)) return Fail(error);
    std::string demoPin;
    if (options.tlsDemo && !options.importOnly) {
        DemoCertificate demo;
        if (!MakeDemoCertificate(config.listenAddress, demo, error)) return Fail(error);
        config.tlsCertificatePem = std::move(demo.certificatePem);
        config.tlsKeyPem = std::move(demo.keyPem);
        demoPin = std::move(demo.pin);
    }
    config.log = [&log](const std::string& line) { log.Write(line); };
    config.metrics = NewServerMetrics();

    std::unique_ptr<DirectoryConnection> store = OpenAndFill(options, config, log);
    if (store == nullptr) return kFailure;
    if (options.importOnly) return 0;

    const sigset_t signals = BlockStopSignals();
    // A start that fails says why on standard error, and in the log file
    // too when there is one, as an event like the others.
    const auto failToServe = [&log](const std::string& message) {
        if (log.WritesToFile()) {
            log.Write(LogEvent(LogLevel::Error, "start-failed").Add("problem", message).Text());
        }
        return Fail(message);
    };
    DirectoryServer server;
    if (!server.Start(config, error)) return failToServe(error);
    const auto stopWith = [&](const std::string& message) {
        server.Stop();
        return failToServe(message);
    };
    if (!options.runAs.empty()) {
        if (!RunAs(options.runAs, error)) return stopWith(error);
        // The serving threads open more database connections as they need
        // them: the new user must be able to, or lookups would fail later.
        const std::unique_ptr<DirectoryConnection> asUser = OpenDirectory(config.database, error);
        if (asUser == nullptr) {
            return stopWith("--run-as " + options.runAs + ": cannot open " +
                            HidePassword(config.database) + ": " + error);
        }
    }
    if (defaultLogin.verdict == DefaultLoginVerdict::Warn) {
        log.Write(
            LogEvent(LogLevel::Warn, "default-login").Add("msg", defaultLogin.message).Text());
    }
    // The server's own events (its start, stop and reloads) are few and
    // written at every level; the level chooses those of the sessions.
    log.Write(LogEvent(LogLevel::Info, "serving")
                  .Add("records", store->RecordCount())
                  .Add("listen", config.listenAddress + ":" + std::to_string(server.Port()))
                  .Add("log_level", LogLevelName(config.logLevel))
                  .Text());
    if (!demoPin.empty()) {
        log.Write(LogEvent(LogLevel::Info, "tls-demo")
                      .Add("msg", "TLS with a throwaway demo certificate")
                      .Add("pin", demoPin)
                      .Text());
    }
    if (!options.metricsListen.empty()) {
        log.Write(MetricsServedEvent(config.metricsAddress, server.MetricsPort()).Text());
    }
    // Only an in-memory SQLite directory needs a connection kept open; the
    // serving threads open their own.
    if (IsPostgresLocation(config.database)) store.reset();

    ServingState state{argc, argv, options, config};
    RunUntilStopped(signals, log, [&] { ReloadServing(state, server, log); });
    log.Write(LogEvent(LogLevel::Info, "stopping").Text());
    server.Stop();
    return 0;
}

}  // namespace tov::server
