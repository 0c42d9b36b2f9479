/*
 * Works in two phases. ReloadServing first gathers faults from the options, the configuration, the
 * default login check, the log file and the metrics endpoint, and returns with the settings as
 * they were if it finds one. Past that point it lists the changes against ServingState, hands the
 * new configuration to the server, tries a changed certificate and names what waits for a restart.
 * Apart from the certificate, the state is updated at the very end, because the comparisons before
 * it read the old values there. A certificate the server refuses leaves the other changes applied.
 */
#include "server/app/serve_reload.h"

#include <cstdio>
#include <string>
#include <vector>

#include "server/app/default_login.h"

namespace tov::server {
namespace {

// The options only a restart applies, by name, with whether they changed.
std::vector<std::string> ChangedNeedingRestart(const ServeOptions& was, const ServeOptions& now) {
    // A row here is what gets an option named in the log, and the order of the rows is the order
    // of the log lines.
    const struct {
        const char* name;
        bool changed;
    } options[] = {
        {"listen", was.listen != now.listen},
        {"db", was.database != now.database},
        {"import", was.imports != now.imports},
        {"demo", was.demo != now.demo},
        {"max-clients", was.maxClients != now.maxClients},
        {"query-timeout", was.queryTimeout != now.queryTimeout},
        {"threads", was.threads != now.threads},
        {"pasv-ports", was.passivePorts != now.passivePorts},
        {"run-as", was.runAs != now.runAs},
        // TLS is turned on or off by a restart; a new certificate or key is
        // applied at once.
        {"tls-cert", was.tlsCert.empty() != now.tlsCert.empty()},
        {"tls-optional", was.tlsOptional != now.tlsOptional},
        {"tls-data-reuse", was.tlsDataReuse != now.tlsDataReuse},
        {"tls-demo", was.tlsDemo != now.tlsDemo},
    };
    std::vector<std::string> changed;
    for (const auto& option : options) {
        if (option.changed) changed.emplace_back(option.name);
    }
    return changed;
}

// An option a reload applies, with its values as logged.
struct Change {
    const char* option;
    std::string from;  // both empty for the login, whose values are not logged
    std::string to;
};

// Uses %g so that whole seconds carry no decimals: 30000 milliseconds give "30" and 1500 give
// "1.5".
std::string SecondsText(Milliseconds time) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(time).count());
    return text;
}

// Compares the login, bounds, timeouts and log level as the configuration holds them, so a new
// password file with the same password in it is no change. The log file and the metrics address
// are compared as the options give them.
std::vector<Change> ChangesWhileServing(const ServingState& state, const ServeOptions& options,
                                        const ServerConfig& config) {
    const ServerConfig& was = state.config;
    std::vector<Change> changes;
    if (config.credentials.user != was.credentials.user ||
        config.credentials.password != was.credentials.password) {
        // The empty texts also mark this entry for ReloadServing, which then logs a message in
        // place of values.
        changes.push_back({"login", {}, {}});
    }
    // Adds an entry only when the value differs: 4 to 8 gives the texts "4" and "8", 4 to 4 gives
    // nothing.
    const auto number = [&changes](const char* option, int from, int to) {
        if (from != to) changes.push_back({option, std::to_string(from), std::to_string(to)});
    };
    number("max-per-address", was.maxPerAddress, config.maxPerAddress);
    number("max-unauthenticated", was.maxUnauthenticated, config.maxUnauthenticated);
    number("idle-timeout", was.idleTimeoutSeconds, config.idleTimeoutSeconds);
    if (was.loginTimeout != config.loginTimeout) {
        changes.push_back(
            {"login-timeout", SecondsText(was.loginTimeout), SecondsText(config.loginTimeout)});
    }
    if (was.logLevel != config.logLevel) {
        changes.push_back({"log-level", LogLevelName(was.logLevel), LogLevelName(config.logLevel)});
    }
    // Names what an empty option means. It also keeps `from` filled, since ReloadServing takes an
    // empty `from` for the login.
    const auto shown = [](const std::string& value, const char* none) {
        return value.empty() ? std::string(none) : value;
    };
    if (state.options.logFile != options.logFile) {
        changes.push_back(
            {"log-file", shown(state.options.logFile, "stderr"), shown(options.logFile, "stderr")});
    }
    if (state.options.metricsListen != options.metricsListen) {
        changes.push_back({"metrics-listen", shown(state.options.metricsListen, "off"),
                           shown(options.metricsListen, "off")});
    }
    return changes;
}

// Writes one line for each fault and then one with their count, so two faults give three lines.
void LogFaults(const std::vector<std::string>& faults, const LogOutput& log) {
    for (const std::string& fault : faults) {
        log.Write(LogEvent(LogLevel::Error, "reload-fault").Add("problem", fault).Text());
    }
    log.Write(LogEvent(LogLevel::Error, "reload-refused")
                  .Add("faults", faults.size())
                  .Add("msg", "the settings in force stay")
                  .Text());
}

}  // namespace

LogEvent MetricsServedEvent(const std::string& address, uint16_t port) {
    LogEvent event(LogLevel::Info, "metrics");
    event.Add("url", "http://" + address + ":" + std::to_string(port) + "/metrics");
    return event;
}

// The faults of the options and of the configuration are collected together, so that one reload
// reports both. Each later check runs only while there is no fault yet.
void ReloadServing(ServingState& state, DirectoryServer& server, LogOutput& log) {
    ServeOptions options;
    (void)ReadServeOptions(state.argc, state.argv, options, true);
    std::vector<std::string> faults = options.configFaults;
    ServerConfig config;
    std::string error;
    if (!ToServerConfig(options, config, error)) faults.push_back(error);
    // The address in force is the one served, whatever the file now says.
    ServerConfig served = config;
    // Only the login check sees this copy. A changed listen option waits for a restart, so the
    // check has to judge the address that clients can reach now.
    served.listenAddress = state.config.listenAddress;
    if (faults.empty()) {
        const DefaultLoginCheck login = CheckDefaultLogin(options, served);
        if (login.verdict == DefaultLoginVerdict::Refuse) faults.push_back(login.message);
    }
    // The new log file and the metrics endpoint are the last that may fail:
    // once both are in place, everything applies.
    const std::string oldLogFile = state.options.logFile;
    // Runs even when the name is unchanged. From here on the log lines go to the new file.
    if (faults.empty() && !log.SwitchTo(options.logFile, error)) faults.push_back(error);
    // The order of the conditions matters: the endpoint is touched only when all else has passed
    // and its address differs, so an unchanged one is left running.
    if (faults.empty() && options.metricsListen != state.options.metricsListen &&
        !server.ServeMetricsOn(options.metricsListen, error)) {
        faults.push_back(error);
        // The log has already moved, so it goes back before LogFaults runs and the refusal is
        // written to the log that stays in force. The fault is already recorded, so a failure here
        // gets a string of its own.
        std::string ignored;
        (void)log.SwitchTo(oldLogFile, ignored);
    }
    if (!faults.empty()) {
        LogFaults(faults, log);
        return;
    }
    // Taken while `state` still holds the old values, but logged only after the server has been
    // given the new ones.
    const std::vector<Change> changes = ChangesWhileServing(state, options, config);
    server.ApplyWhileServing(config);
    for (const Change& change : changes) {
        LogEvent applied(LogLevel::Info, "reload-applied");
        applied.Add("option", change.option);
        if (!change.from.empty()) applied.Add("from", change.from).Add("to", change.to);
        if (change.from.empty()) applied.Add("msg", "new sessions log in with it");
        log.Write(applied.Text());
    }
    bool tlsChanged = false;
    // Only a server already running with a certificate from a file can take a new one here. The
    // contents are compared, not the paths: a certificate renewed under the same name counts as a
    // change, the same one under another name does not.
    if (!state.config.tlsCertificatePem.empty() && !options.tlsCert.empty() &&
        !state.options.tlsDemo &&
        (config.tlsCertificatePem != state.config.tlsCertificatePem ||
         config.tlsKeyPem != state.config.tlsKeyPem)) {
        if (server.SetTlsCertificate(config.tlsCertificatePem, config.tlsKeyPem, error)) {
            // Recorded only on success, so that after a refusal the next reload still sees a
            // difference and tries again.
            state.config.tlsCertificatePem = config.tlsCertificatePem;
            state.config.tlsKeyPem = config.tlsKeyPem;
            state.options.tlsCert = options.tlsCert;
            state.options.tlsKey = options.tlsKey;
            log.Write(LogEvent(LogLevel::Info, "reload-applied")
                          .Add("option", "tls-cert")
                          .Add("msg", "new sessions are offered it")
                          .Text());
            tlsChanged = true;
        } else {
            log.Write(LogEvent(LogLevel::Error, "reload-fault")
                          .Add("problem", "TLS: " + error + "; the certificate in force stays")
                          .Text());
        }
    }
    // The options named here are not copied into `state` below.
    const std::vector<std::string> waiting = ChangedNeedingRestart(state.options, options);
    for (const std::string& name : waiting) {
        log.Write(LogEvent(LogLevel::Warn, "reload-needs-restart").Add("option", name).Text());
    }
    // Has to come before `state` takes the new address, or the two would never differ. An empty
    // address means the metrics are off, so there is no URL to log.
    if (!options.metricsListen.empty() && options.metricsListen != state.options.metricsListen) {
        std::string address;
        uint16_t port = 0;
        (void)ParseListenAddress(options.metricsListen, address, port);
        log.Write(MetricsServedEvent(address, server.MetricsPort()).Text());
    }
    // The certificate is tracked apart because it is in neither list.
    if (changes.empty() && waiting.empty() && !tlsChanged) {
        log.Write(LogEvent(LogLevel::Info, "reload-unchanged").Text());
    }
    // What applied is in force; what waits for a restart stays as it runs,
    // so that the next reload names it again.
    state.config.credentials = config.credentials;
    state.config.maxPerAddress = config.maxPerAddress;
    state.config.maxUnauthenticated = config.maxUnauthenticated;
    state.config.idleTimeoutSeconds = config.idleTimeoutSeconds;
    state.config.loginTimeout = config.loginTimeout;
    state.config.logLevel = config.logLevel;
    ServeOptions& kept = state.options;
    kept.user = options.user;
    kept.passwordFile = options.passwordFile;
    kept.allowDefaultLogin = options.allowDefaultLogin;
    kept.maxPerAddress = options.maxPerAddress;
    kept.maxUnauthenticated = options.maxUnauthenticated;
    kept.idleTimeout = options.idleTimeout;
    kept.loginTimeout = options.loginTimeout;
    kept.logLevel = options.logLevel;
    kept.verbose = options.verbose;
    // The next reload compares with these two, and goes back to this log file if its metrics
    // endpoint fails.
    kept.logFile = options.logFile;
    kept.metricsListen = options.metricsListen;
}

}  // namespace tov::server
