#include "tools/tovftp_app.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lookup/login_settings.h"
#include "lookup/lookup_runner.h"
#include "tools/entry_output.h"
#include "tools/secret_file.h"

namespace tov::tools {
namespace {

// What the command line asked for, once parsed and checked.
struct Request {
    std::string server;
    int port = 21;
    std::optional<std::string> id;
    std::optional<std::string> key;
    std::optional<std::string> name;
    std::optional<std::string> user;
    std::string passwordFile;
    bool verbose = false;
    ListingFormat format = ListingFormat::Table;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

const char* OrNull(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}

void CheckLength(const std::optional<std::string>& text, const char* option, size_t most) {
    if (text && text->size() > most) {
        throw UsageError(std::string(option) + " takes at most " + std::to_string(most) +
                         " characters");
    }
}

const char* SettingsProblemText(SettingsProblem problem) {
    switch (problem) {
        case SettingsProblem::File:
            return "the library's settings file DllTovFtpCtrl.ini is there but cannot be read";
        case SettingsProblem::MaxGroupEntries:
            return "MaxGroupEntries (settings file or TOV_MAX_GROUP_ENTRIES) is not a positive "
                   "number";
        case SettingsProblem::Pipelining:
            return "Pipelining (settings file or TOV_PIPELINING) is not a yes or no";
        case SettingsProblem::Credential:
        case SettingsProblem::None:
            break;
    }
    return "the login settings hold a value that cannot be sent (CR, LF or too long)";
}

// Collects the entries and shows how many have arrived.
class ListingSink : public GroupEntrySink {
public:
    ListingSink(std::ostream& err, bool showProgress) : m_err(err), m_showProgress(showProgress) {}

    void Begin() override {
        m_entries.clear();
        // A listing that ends within the first moment shows no progress at all.
        m_lastShown = std::chrono::steady_clock::now();
    }
    void Accept(const GroupEntry& entry) override {
        m_entries.push_back(entry);
        if (!m_showProgress) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - m_lastShown < std::chrono::milliseconds(100)) return;
        m_lastShown = now;
        m_err << "\rtovftp: " << m_entries.size() << " records received" << std::flush;
        m_shown = true;
    }
    void ClearProgress() {
        if (m_shown) m_err << "\r\033[K" << std::flush;
        m_shown = false;
    }
    const std::vector<GroupEntry>& Entries() const { return m_entries; }

private:
    std::ostream& m_err;
    bool m_showProgress;
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_lastShown{};
    std::vector<GroupEntry> m_entries;
};

int Run(const Request& request, bool listing, ToolStreams streams) {
    in_addr parsed{};
    if (inet_pton(AF_INET, request.server.c_str(), &parsed) != 1) {
        throw UsageError("SERVER must be a dotted IPv4 address such as 127.0.0.1, not \"" +
                         request.server + "\"");
    }
    CheckLength(request.id, "--id", 23);
    CheckLength(request.key, "--key", 31);
    CheckLength(request.name, "--name", 67);

    LoginSettings settings{};
    SettingsProblem problem = SettingsProblem::None;
    const bool settingsUsable = LoadLoginSettings(settings, &problem);
    if (request.user) {
        if (!IsValidCredential(request.user->c_str())) {
            throw UsageError("--user must not hold CR or LF and must fit a USER line");
        }
        (void)std::snprintf(settings.user, sizeof settings.user, "%s", request.user->c_str());
    }
    if (!request.passwordFile.empty()) {
        std::string password;
        std::string error;
        const bool read = ReadSecretFile(request.passwordFile, password, error);
        const bool valid = read && IsValidCredential(password.c_str());
        if (valid) {
            (void)std::snprintf(settings.password, sizeof settings.password, "%s",
                                password.c_str());
        }
        WipeSecret(password);
        if (!read) throw UsageError(error);
        if (!valid) {
            throw UsageError("the password in " + request.passwordFile +
                             " holds CR or LF or is too long");
        }
    }
    // Only a refused login value can be replaced from the command line.
    const bool replaced =
        problem == SettingsProblem::Credential && request.user && !request.passwordFile.empty();
    if (!settingsUsable && !replaced) {
        streams.err << "tovftp: " << SettingsProblemText(problem) << "\n";
        return kExitNoSession;
    }

    if (request.verbose) {
        // The library writes every reply line it receives; it never writes what it sends.
        setenv("TOV_DEBUG", "1", 1);
        streams.err << "tovftp: connecting to " << request.server << ":" << request.port << " as "
                    << settings.user << "\n";
    }
    const LookupTarget target{request.server.c_str(), request.port, settings.user,
                              settings.password};
    const std::string where = request.server + ":" + std::to_string(request.port);

    if (!listing) {
        char address[25] = {};
        const int result =
            RunAddressLookup(target, OrNull(request.id), OrNull(request.key), address);
        if (result == TOV_RESULT_OK) {
            streams.out << address << '\n';
            return kExitFound;
        }
        if (result == TOV_RESULT_NO_SESSION) {
            streams.err << "tovftp: no session with " << where
                        << " (connection, greeting or login failed)\n";
            return kExitNoSession;
        }
        streams.err << "tovftp: no address found for id \"" << request.id.value_or("")
                    << "\" and key \"" << request.key.value_or("")
                    << "\" (or the server's answer was unusable)\n";
        return kExitLookupFailed;
    }

    ListingSink sink(streams.err, streams.errIsTerminal);
    const int result =
        RunGroupListing(target, OrNull(request.name), sink, settings.maxGroupEntries);
    sink.ClearProgress();
    if (result == TOV_RESULT_OK) {
        WriteListing(streams.out, sink.Entries(), request.format);
        return kExitFound;
    }
    if (result == TOV_RESULT_NO_SESSION) {
        streams.err << "tovftp: no session with " << where
                    << " (connection, greeting or login failed)\n";
        return kExitNoSession;
    }
    streams.err << "tovftp: the listing failed after " << sink.Entries().size()
                << " records (a query exchange with " << where << " failed";
    if (settings.maxGroupEntries != kNoGroupEntryBound) {
        streams.err << ", or the server reported more than MaxGroupEntries ("
                    << settings.maxGroupEntries << ")";
    }
    streams.err << ")\n";
    return kExitLookupFailed;
}

}  // namespace

int RunTovftp(int argc, const char* const* argv, ToolStreams streams) {
    Request request;
    std::string id;
    std::string key;
    std::string name;
    std::string user;
    bool json = false;
    bool csv = false;

    CLI::App app{"tovftp: ask a directory server for an address or for the records of a name.",
                 "tovftp"};
    app.set_version_flag("--version", std::string("tovftp ") + TOV_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--port", request.port, "Server port (the library's own calls use 21)")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    app.add_option("--user", user, "Login user name (default: the library's settings)");
    app.add_option("--password-file", request.passwordFile,
                   "File whose first line is the login password");
    app.add_flag("-v,--verbose", request.verbose,
                 "Show the server's reply lines on standard error");

    CLI::App* address =
        app.add_subcommand("address", "Print the address the server holds for an id and key");
    address->add_option("SERVER", request.server, "Server address, dotted IPv4")->required();
    CLI::Option* idOption =
        address->add_option("--id", id, "Id to look up (at most 23 characters)");
    CLI::Option* keyOption =
        address->add_option("--key", key, "Key to look up (at most 31 characters)");

    CLI::App* groups =
        app.add_subcommand("groups", "List every record the server holds for a name");
    groups->add_option("SERVER", request.server, "Server address, dotted IPv4")->required();
    CLI::Option* nameOption =
        groups->add_option("--name", name, "Name to list (at most 67 characters)");
    CLI::Option* jsonOption = groups->add_flag("--json", json, "Print JSON");
    groups->add_flag("--csv", csv, "Print CSV")->excludes(jsonOption);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        streams.out << app.help();
        return kExitFound;
    } catch (const CLI::CallForAllHelp&) {
        streams.out << app.help("", CLI::AppFormatMode::All);
        return kExitFound;
    } catch (const CLI::CallForVersion&) {
        streams.out << app.version() << '\n';
        return kExitFound;
    } catch (const CLI::ParseError& e) {
        streams.err << "tovftp: " << e.what() << " (see tovftp --help)\n";
        return kExitUsage;
    }
    if (idOption->count() > 0) request.id = id;
    if (keyOption->count() > 0) request.key = key;
    if (nameOption->count() > 0) request.name = name;
    if (!user.empty() || app.get_option("--user")->count() > 0) request.user = user;
    request.format = json ? ListingFormat::Json : csv ? ListingFormat::Csv : ListingFormat::Table;

    try {
        return Run(request, groups->parsed(), streams);
    } catch (const UsageError& e) {
        streams.err << "tovftp: " << e.what() << '\n';
        return kExitUsage;
    } catch (const std::exception& e) {
        streams.err << "tovftp: " << e.what() << '\n';
        return kExitLookupFailed;
    }
}

}  // namespace tov::tools
