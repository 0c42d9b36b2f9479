#include "server/app/serve_reload.h"

#include <string>
#include <vector>

#include "server/app/default_login.h"

namespace tov::server {
namespace {

// The options only a restart applies, by name, with whether they changed.
std::vector<std::string> ChangedNeedingRestart(const ServeOptions& was, const ServeOptions& now) {
    const struct {
        const char* name;
        bool changed;
    } options[] = {
        {"listen", was.listen != now.listen},
        {"db", was.database != now.database},
        {"import", was.imports != now.imports},
        {"demo", was.demo != now.demo},
        {"idle-timeout", was.idleTimeout != now.idleTimeout},
        {"max-clients", was.maxClients != now.maxClients},
        {"max-per-address", was.maxPerAddress != now.maxPerAddress},
        {"login-timeout", was.loginTimeout != now.loginTimeout},
        {"threads", was.threads != now.threads},
        {"pasv-ports", was.passivePorts != now.passivePorts},
        {"verbose", was.verbose != now.verbose},
        {"log-level", was.logLevel != now.logLevel},
        {"log-file", was.logFile != now.logFile},
        {"metrics-listen", was.metricsListen != now.metricsListen},
        {"run-as", was.runAs != now.runAs},
    };
    std::vector<std::string> changed;
    for (const auto& option : options) {
        if (option.changed) changed.emplace_back(option.name);
    }
    return changed;
}

}  // namespace

void ReloadServing(ServingState& state, DirectoryServer& server, const LogOutput& log) {
    ServeOptions options;
    (void)ReadServeOptions(state.argc, state.argv, options, true);
    std::vector<std::string> faults = options.configFaults;
    ServerConfig config;
    std::string error;
    if (!ToServerConfig(options, config, error)) faults.push_back(error);
    // The address in force is the one served, whatever the file now says.
    ServerConfig served = config;
    served.listenAddress = state.config.listenAddress;
    if (faults.empty()) {
        const DefaultLoginCheck login = CheckDefaultLogin(options, served);
        if (login.verdict == DefaultLoginVerdict::Refuse) faults.push_back(login.message);
    }
    if (!faults.empty()) {
        for (const std::string& fault : faults) {
            log.Write(LogEvent(LogLevel::Error, "reload-fault").Add("problem", fault).Text());
        }
        log.Write(LogEvent(LogLevel::Error, "reload-refused")
                      .Add("faults", faults.size())
                      .Add("msg", "the settings in force stay")
                      .Text());
        return;
    }
    int applied = 0;
    const Credentials& was = state.config.credentials;
    if (config.credentials.user != was.user || config.credentials.password != was.password) {
        server.SetCredentials(config.credentials);
        state.config.credentials = config.credentials;
        log.Write(LogEvent(LogLevel::Info, "reload-applied")
                      .Add("option", "login")
                      .Add("msg", "new sessions log in with it")
                      .Text());
        ++applied;
    }
    const std::vector<std::string> waiting = ChangedNeedingRestart(state.options, options);
    for (const std::string& name : waiting) {
        log.Write(LogEvent(LogLevel::Warn, "reload-needs-restart").Add("option", name).Text());
    }
    if (applied == 0 && waiting.empty())
        log.Write(LogEvent(LogLevel::Info, "reload-unchanged").Text());
    // Only the login is applied: what waits for a restart stays as it runs,
    // so that the next reload names it again.
    state.options.user = options.user;
    state.options.passwordFile = options.passwordFile;
    state.options.allowDefaultLogin = options.allowDefaultLogin;
}

}  // namespace tov::server
