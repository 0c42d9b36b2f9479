/*
 * Turns the command line, and the TOML file it may name, into a ServeOptions, and that in turn
 * into a ServerConfig. ReadServeOptions loads the defaults, binds the options with their checks to
 * a CLI11 app, parses the command line, then applies the file to the same app. ToServerConfig is
 * to be called on the result and relies on those checks: it ignores what the address, port range
 * and log level parsers return. Faults that need several options or a file's content, such as the
 * pairing of certificate and key, come up only in that second step.
 */
#include "server/app/serve_options.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/cli_requests.h"
#include "common/secret_file.h"
#include "server/app/command_failure.h"
#include "server/net/directory_server.h"
#include "server/net/tls_settings.h"
#include "server/service/config_file.h"

#ifndef TOV_VERSION
// Lets a build that does not define the macro still answer --version, with "tovdird unknown".
#define TOV_VERSION "unknown"
#endif

namespace tov::server {
namespace {

// A name for the in-memory database that every connection of this process shares.
std::string MemoryDatabase() {
    // Process 4242 gets file:tovdird-4242?mode=memory&cache=shared. SQLite drops such a database
    // when its last connection closes, so a caller has to keep one open for as long as the records
    // matter.
    return "file:tovdird-" + std::to_string(getpid()) + "?mode=memory&cache=shared";
}

// Every option but --config and --check-config may be set in the
// configuration file.
std::vector<ConfigKey> ConfigKeys() {
    // The keys are the long option names of AddOptions without their dashes, so a rename there has
    // to be made here too. The login timeout alone is a Number, as it may be a fraction of a
    // second.
    return {{"listen", ConfigValue::Text},
            {"db", ConfigValue::Text},
            {"import", ConfigValue::TextList},
            {"import-only", ConfigValue::Flag},
            {"demo", ConfigValue::Flag},
            {"user", ConfigValue::Text},
            {"password-file", ConfigValue::Text},
            {"allow-default-login", ConfigValue::Flag},
            {"idle-timeout", ConfigValue::Integer},
            {"max-clients", ConfigValue::Integer},
            {"max-per-address", ConfigValue::Integer},
            {"max-unauthenticated", ConfigValue::Integer},
            {"login-timeout", ConfigValue::Number},
            {"query-timeout", ConfigValue::Integer},
            {"pasv-ports", ConfigValue::Text},
            {"threads", ConfigValue::Integer},
            {"verbose", ConfigValue::Flag},
            {"log-level", ConfigValue::Text},
            {"log-file", ConfigValue::Text},
            {"metrics-listen", ConfigValue::Text},
            {"run-as", ConfigValue::Text},
            {"tls-cert", ConfigValue::Text},
            {"tls-key", ConfigValue::Text},
            {"tls-optional", ConfigValue::Flag},
            {"tls-data-reuse", ConfigValue::Text},
            {"tls-demo", ConfigValue::Flag}};
}

// Checks of the options that name an address or a range, so that a fault
// is found as the option is read, from the command line or from the file.
CLI::Validator ListenAddressCheck() {
    // An empty string tells CLI11 that the text is accepted; any other is the fault to report. The
    // parsed address and port are dropped here, and ToServerConfig parses the same text again.
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::string address;
            uint16_t port = 0;
            if (ParseListenAddress(text, address, port)) return {};
            return "wants ADDR:PORT with a dotted IPv4 address, not " + text;
        },
        "ADDR:PORT");
}

CLI::Validator PortRangeCheck() {
    // Uses the same parser as ToServerConfig, which is what allows that function to ignore the
    // parser's result.
    return CLI::Validator(
        [](std::string& text) -> std::string {
            PortRange range;
            if (ParsePortRange(text, range)) return {};
            return "wants LOW-HIGH within 1-65535, or 0, not " + text;
        },
        "LOW-HIGH");
}

CLI::Validator LogLevelCheck() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // Failed logins and refusals are warnings, which always stay.
            LogLevel level = LogLevel::Info;
            // The comparison needs the enumerators of LogLevel to stay in rising order of
            // severity: a name that parses but ranks above Warn is refused like an unknown one.
            if (ParseLogLevel(text, level) && level <= LogLevel::Warn) return {};
            return "wants trace, debug, info or warn, not " + text;
        },
        "LEVEL");
}

// A range check that also refuses what is not a finite number: CLI11's own
// lets "nan" through, as every comparison with it is false.
CLI::Validator FiniteRange(double low, double high) {
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // Refuses, in this order, text with no number at its start (also empty text), text
            // with something after the number such as "5s", then nan and infinity, which is also
            // what an overflowing "1e999" becomes, and last what lies outside the bounds; the
            // bounds themselves are accepted.
            if (end == text.c_str() || *end != '\0' || !std::isfinite(value) || value < low ||
                value > high) {
                return "wants a number within " + CLI::detail::to_string(low) + "-" +
                       CLI::detail::to_string(high) + ", not " + text;
            }
            return {};
        },
        "NUMBER in [" + CLI::detail::to_string(low) + " - " + CLI::detail::to_string(high) + "]");
}

// The options as a default configuration has them.
ServeOptions Defaults() {
    // A default-constructed ServerConfig is the source of these values, so that the defaults shown
    // in the help and those of the server cannot drift apart. The address, port range and level go
    // back to text because the options hold them as text.
    const ServerConfig config;
    ServeOptions options;
    options.listen = config.listenAddress + ":" + std::to_string(config.port);
    options.user = config.credentials.user;
    options.idleTimeout = config.idleTimeoutSeconds;
    options.maxClients = config.maxClients;
    options.maxPerAddress = config.maxPerAddress;
    options.maxUnauthenticated = config.maxUnauthenticated;
    // Converts to seconds without losing the fraction: 2500 ms become 2.5.
    options.loginTimeout = std::chrono::duration<double>(config.loginTimeout).count();
    // The count is taken without conversion, as the option is in milliseconds too.
    options.queryTimeout = static_cast<int>(config.queryTimeout.count());
    options.threads = config.threads;
    options.passivePorts =
        std::to_string(config.passivePorts.low) + "-" + std::to_string(config.passivePorts.high);
    options.logLevel = LogLevelName(config.logLevel);
    return options;
}

// Binds each option to a field of o by reference, so o must outlive every use of the app,
// including the configuration file applied after parsing. The fields must hold their defaults
// before this call, because capture_default_str copies the current value into the help.
void AddOptions(CLI::App& app, ServeOptions& o) {
    app.add_option("--config", o.configFile,
                   "TOML file of options, each key named as its long option; the command line "
                   "wins")
        ->check(CLI::ExistingFile);
    app.add_option("--listen", o.listen, "Address and port to listen on (port 0: any free port)")
        ->check(ListenAddressCheck())
        ->capture_default_str();
    app.add_option("--db", o.database,
                   "Directory to serve: an SQLite database file, or a postgresql:// URI "
                   "(default: SQLite in memory)");
    app.add_option("--import", o.imports,
                   "Make the directory the records of CSV files (repeatable): what it held "
                   "before goes, so a restart with the same files changes nothing")
        ->check(CLI::ExistingFile);
    app.add_flag("--import-only", o.importOnly, "Import, then exit without serving");
    app.add_flag("--demo", o.demo, "Serve a sample directory (added when the database is empty)");
    app.add_option("--user", o.user, "User name clients must log in with")->capture_default_str();
    app.add_option("--password-file", o.passwordFile,
                   "File whose first line is the password clients must give (default: " +
                       Credentials{}.password + ", or $TOVDIRD_PASSWORD)");
    app.add_flag("--allow-default-login", o.allowDefaultLogin,
                 "Serve the built-in login on an address beyond 127.0.0.0/8 (warned at every "
                 "start)");
    app.add_option("--idle-timeout", o.idleTimeout, "Seconds a silent client is kept")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    app.add_option("--max-clients", o.maxClients, "Clients served at once")
        ->check(CLI::Range(1, 10000))
        ->capture_default_str();
    app.add_option("--max-per-address", o.maxPerAddress,
                   "Connections at once from one source address; more get 421")
        ->check(CLI::Range(1, 10000))
        ->capture_default_str();
    // A 0 is handed on as it is by ToServerConfig; the half is not worked out here.
    app.add_option("--max-unauthenticated", o.maxUnauthenticated,
                   "Places that connections not logged in keep once the server is full (0: half "
                   "of --max-clients); beyond them, a new connection takes the place of one")
        ->check(CLI::Range(0, 10000))
        ->capture_default_str();
    // The lower bound is one millisecond, the unit ToServerConfig rounds to, so an accepted value
    // cannot become a timeout of zero.
    app.add_option("--login-timeout", o.loginTimeout,
                   "Seconds from connecting to a completed login (lines sent meanwhile do not "
                   "extend it)")
        ->check(FiniteRange(0.001, 86400.0))
        ->capture_default_str();
    app.add_option("--query-timeout", o.queryTimeout,
                   "Milliseconds a lookup may take; past it the client gets 451 at once")
        ->check(CLI::Range(1, 600000))
        ->capture_default_str();
    app.add_option("--pasv-ports", o.passivePorts,
                   "Ports of passive data connections, LOW-HIGH (0: any free port)")
        ->check(PortRangeCheck())
        ->capture_default_str();
    app.add_option("--threads", o.threads,
                   "Threads serving all connections (0: a few, after the "
                   "processor count)")
        ->check(CLI::Range(0, 256))
        ->capture_default_str();
    app.add_option("--log-level", o.logLevel,
                   "Least level logged: trace (every command), debug (every exchange and "
                   "session), info or warn (failed logins, refusals and outages, which are "
                   "always logged)")
        ->check(LogLevelCheck())
        ->capture_default_str();
    // Wins over --log-level whichever comes first, since ToServerConfig applies it after the
    // level.
    app.add_flag("-v,--verbose", o.verbose,
                 "Log every connection and command (never a password): --log-level trace");
    app.add_option("--log-file", o.logFile,
                   "Append log lines to this file, reopened on SIGHUP (default: standard error)");
    app.add_option("--metrics-listen", o.metricsListen,
                   "Serve Prometheus metrics over HTTP on ADDR:PORT (default: off)")
        ->check(ListenAddressCheck());
    app.add_option("--run-as", o.runAs, "Run as this user once the sockets are bound");
    // Neither PEM path has an ExistingFile check: a missing file is reported by ReadPemFile, when
    // ToServerConfig runs.
    app.add_option("--tls-cert", o.tlsCert,
                   "Serve FTPS (AUTH TLS): the server's certificate, then its chain, in PEM; "
                   "read again on SIGHUP");
    app.add_option("--tls-key", o.tlsKey,
                   "The private key of --tls-cert, in PEM; read again on SIGHUP");
    app.add_flag("--tls-optional", o.tlsOptional,
                 "With TLS, also allow logins without it (default: USER before AUTH TLS gets 530)");
    // ToTlsConfig compares the value with "optional" and takes anything else as required, so a new
    // word in this set needs a change there.
    app.add_option("--tls-data-reuse", o.tlsDataReuse,
                   "required: each data connection must resume its control connection's TLS "
                   "session; optional: for clients that cannot resume")
        ->check(CLI::IsMember({"required", "optional"}))
        ->capture_default_str();
    app.add_flag("--tls-demo", o.tlsDemo,
                 "With --demo: serve TLS with a throwaway certificate made at start, and log its "
                 "pin");
    app.add_flag("--check-config", o.checkConfig,
                 "Check the options, the password file, the database (read-only) and that the "
                 "ports can be bound, list every problem, then exit (0: none found)");
}

}  // namespace

// No value means go on with options; a value is the exit status to end with, 0 when a request such
// as --help was answered. With --check-config or collectFaults, faults of the configuration file
// do not end the run but land in options.configFaults, which the caller then has to look at.
// Faults of the command line itself end it in either case.
std::optional<int> ReadServeOptions(int argc, char** argv, ServeOptions& options,
                                    bool collectFaults) {
    CLI::App app{"tovdird: a directory server that answers DllTovFtpCtrl queries over FTP."};
    app.set_version_flag("--version", std::string("tovdird ") + TOV_VERSION);
    app.footer("To change the records of a database file: tovdird records --help");
    // Overwrites whatever the caller had in options, and has to come before AddOptions, which
    // captures these values for the help.
    options = Defaults();
    AddOptions(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 throws for --help and --version as well, so requests are told apart from real
        // errors here.
        if (AnswerCliRequest(app, e, std::cout)) return 0;
        return Fail(e.what(), kExitUsage);
    }
    // The file can be applied only now, as its path is known once the command line is parsed.
    if (!options.configFile.empty()) {
        std::string error;
        if (!ApplyConfigFile(app, ConfigKeys(), options.configFile, error)) {
            if (!options.checkConfig && !collectFaults) return Fail(error, kExitUsage);
            std::istringstream lines(error);
            // The error text may hold several problems, one to a line; each becomes an entry of
            // its own, so "a\nb" gives two.
            for (std::string line; std::getline(lines, line);) options.configFaults.push_back(line);
        }
    }
    return std::nullopt;
}

namespace {

// Reads the whole file into text, which stays untouched on failure. The option's name serves only
// the message.
bool ReadPemFile(const std::string& option, const std::string& path, std::string& text,
                 std::string& error) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    if (file) content << file.rdbuf();
    // An empty file counts as unreadable, so that the fault names the file rather than turning up
    // later as a certificate problem.
    if (!file || content.str().empty()) {
        error = option + " " + path + ": cannot be read";
        return false;
    }
    text = content.str();
    return true;
}

// The TLS settings, and the certificate and key they name, tried as a
// context so that a fault is found before serving.
bool ToTlsConfig(const ServeOptions& o, ServerConfig& config, std::string& error) {
    // Set before the checks, so that config holds both even when one of them fails.
    config.tlsOptional = o.tlsOptional;
    config.tlsDataReuseOptional = o.tlsDataReuse == "optional";
    if (o.tlsDemo && !o.demo) {
        error = "--tls-demo serves the demo only: add --demo";
        return false;
    }
    // Looking at the certificate is enough: --tls-demo with --tls-key alone falls through to the
    // pairing check below, which refuses it.
    if (o.tlsDemo && !o.tlsCert.empty()) {
        error = "--tls-demo makes its own certificate: drop --tls-cert and --tls-key";
        return false;
    }
    if (o.tlsCert.empty() != o.tlsKey.empty()) {
        error = "--tls-cert and --tls-key go together";
        return false;
    }
    // Past the pairing check, no certificate means no key either. With --tls-demo the PEM fields
    // stay empty here, and RunServeCommand fills them with the certificate it makes.
    if (o.tlsCert.empty()) return true;
    if (!ReadPemFile("--tls-cert", o.tlsCert, config.tlsCertificatePem, error) ||
        !ReadPemFile("--tls-key", o.tlsKey, config.tlsKeyPem, error)) {
        return false;
    }
    std::string why;
    // The context is only tested and then dropped; what config keeps is the PEM text.
    if (MakeTlsContext(config.tlsCertificatePem, config.tlsKeyPem, why) == nullptr) {
        error = "--tls-cert " + o.tlsCert + " with --tls-key " + o.tlsKey + ": " + why;
        return false;
    }
    return true;
}

}  // namespace

// On false, error says why and config is partly filled, so it must not be served. The metrics
// address is not set here: RunServeCommand parses it itself.
bool ToServerConfig(const ServeOptions& o, ServerConfig& config, std::string& error) {
    // The options' checks have passed: these parse.
    (void)ParseListenAddress(o.listen, config.listenAddress, config.port);
    (void)ParsePortRange(o.passivePorts, config.passivePorts);
    config.credentials.user = o.user;
    config.idleTimeoutSeconds = o.idleTimeout;
    config.maxClients = o.maxClients;
    config.maxPerAddress = o.maxPerAddress;
    config.maxUnauthenticated = o.maxUnauthenticated;
    // Rounds to the nearest millisecond instead of cutting off: 1.5 gives 1500, and 0.0016 gives
    // 2, not 1.
    config.loginTimeout = std::chrono::milliseconds(std::llround(o.loginTimeout * 1000));
    config.queryTimeout = std::chrono::milliseconds(o.queryTimeout);
    config.threads = o.threads;
    (void)ParseLogLevel(o.logLevel, config.logLevel);
    if (o.verbose) config.logLevel = LogLevel::Trace;
    // The process id does not change, so a config built again in the same process names the same
    // in-memory database.
    config.database = o.database.empty() ? MemoryDatabase() : o.database;
    // Last, so that a check of the options has all the rest when it fails.
    if (!ToTlsConfig(o, config, error)) return false;
    // A password file settles the matter: the environment is not consulted, even when reading the
    // file fails. With neither, the password config came with stays.
    if (!o.passwordFile.empty()) {
        return tov::tools::ReadSecretFile(o.passwordFile, config.credentials.password, error);
    }
    if (const char* fromEnvironment = std::getenv("TOVDIRD_PASSWORD")) {
        config.credentials.password = fromEnvironment;
    }
    return true;
}

}  // namespace tov::server
