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
        {"log-file", was.logFile != now.logFile},
        {"metrics-listen", was.metricsListen != now.metricsListen},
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
        for (const std::string& fault : faults) log.Write("reload: " + fault);
        log.Write("reload: " + std::to_string(faults.size()) +
                  (faults.size() == 1 ? " fault" : " faults") + "; the settings in force stay");
        return;
    }
    int applied = 0;
    const Credentials& was = state.config.credentials;
    if (config.credentials.user != was.user || config.credentials.password != was.password) {
        server.SetCredentials(config.credentials);
        state.config.credentials = config.credentials;
        log.Write("reload: the login changed; new sessions log in with it");
        ++applied;
    }
    if (!state.config.tlsCertificatePem.empty() && !options.tlsCert.empty() &&
        !state.options.tlsDemo &&
        (config.tlsCertificatePem != state.config.tlsCertificatePem ||
         config.tlsKeyPem != state.config.tlsKeyPem)) {
        if (server.SetTlsCertificate(config.tlsCertificatePem, config.tlsKeyPem, error)) {
            state.config.tlsCertificatePem = config.tlsCertificatePem;
            state.config.tlsKeyPem = config.tlsKeyPem;
            state.options.tlsCert = options.tlsCert;
            state.options.tlsKey = options.tlsKey;
            log.Write("reload: the TLS certificate changed; new sessions are offered it");
            ++applied;
        } else {
            log.Write("reload: TLS: " + error + "; the certificate in force stays");
        }
    }
    const std::vector<std::string> waiting = ChangedNeedingRestart(state.options, options);
    for (const std::string& name : waiting) {
        log.Write("reload: " + name + " changed; a restart applies it");
    }
    if (applied == 0 && waiting.empty()) log.Write("reload: nothing changed");
    // Only the login is applied: what waits for a restart stays as it runs,
    // so that the next reload names it again.
    state.options.user = options.user;
    state.options.passwordFile = options.passwordFile;
    state.options.allowDefaultLogin = options.allowDefaultLogin;
}

}  // namespace tov::server
