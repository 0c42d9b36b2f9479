/*
 * Parses the command line into a Request, runs the chosen command and turns its outcome into an
 * exit status; results go to the output stream, messages to the error stream. A lookup checks its
 * arguments, loads the settings, applies the TLS options and installs the observer before it calls
 * the library. For a listing, the observer passes the counts of each exchange to the sink ahead of
 * the entries, which is how the sink knows where a page ends. When a call fails, the observer's
 * first failure is preferred as the reason, with the library's own record or a general text as the
 * fallback.
 */
#include "tools/tovftp_app.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/cli_requests.h"
#include "lookup/call_failure.h"
#include "lookup/failure_reason.h"
#include "lookup/lookup_runner.h"
#include "session/socket_layer.h"
#include "tools/entry_output.h"
#include "tools/safe_text.h"
#include "tools/settings_check.h"
#include "tools/tool_observer.h"
#include "tools/tool_settings.h"
#include "tools/usage_error.h"

namespace tov::tools {
namespace {

constexpr const char* kFooter =
    "Exit status: 0 found (or done), 1 no session (connection, greeting or login failed),\n"
    "2 lookup failed, 64 usage error, 74 the output could not be written.\n"
    "Every failure prints its reason on one line on standard error.\n"
    "\n"
    "Settings (the library's own): DllTovFtpCtrl.ini beside the library module, else\n"
    "/etc/DllTovFtpCtrl.ini (not on Windows); over any file the environment variables\n"
    "TOV_LOGIN_USER, TOV_LOGIN_PASSWORD, TOV_MAX_GROUP_ENTRIES and TOV_PIPELINING; over\n"
    "all of them --user and --password-file. 'tovftp settings' shows what a call would use.\n";

enum class Command { None, Address, Groups, Settings };

// What the command line asked for, once parsed.
struct Request {
    Command command = Command::None;
    std::string server;
    int port = 21;
    // Unset and empty differ: an option given as "" is passed on as an empty text, a missing one
    // as null by way of OrNull.
    std::optional<std::string> id;
    std::optional<std::string> key;
    std::optional<std::string> name;
    std::optional<std::string> user;
    std::string passwordFile;
    std::string settingsFile;
    bool verbose = false;
    // --tls, --tls-ca-file, --tls-pin: over Tls, TlsCaFile and TlsPin.
    bool tls = false;
    std::optional<std::string> tlsCaFile;
    std::optional<std::string> tlsPin;
    ListingFormat format = ListingFormat::Table;
};

// The pointer belongs to the optional's string, so the Request must stay alive and unchanged while
// the library uses it.
const char* OrNull(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}

// The limit itself is allowed, and size() counts bytes: a letter of two UTF-8 bytes counts twice.
void CheckLength(const std::optional<std::string>& text, const char* option, size_t most) {
    if (text && text->size() > most) {
        throw UsageError(std::string(option) + " takes at most " + std::to_string(most) +
                         " characters");
    }
}

// Output that could not be written ends the call with a message; a reader
// that went away (a pipe to head) ends the process quietly by SIGPIPE first.
bool OutputWritten(ToolStreams streams, int earlierError = 0) {
    // Buffered text may fail only when it is flushed, so the stream is tested after that. An empty
    // output or one already written passes the same way.
    streams.out.flush();
    if (streams.out) return true;
    // An error number kept at the time of the failed write is preferred, because errno may have
    // changed since then.
    const int error = earlierError != 0 ? earlierError : errno;
    streams.err << "tovftp: cannot write the output"
                << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << '\n';
    return false;
}

// The listing as it arrives: each page is written once its entries are in,
// and on a terminal standard error shows "N of M records".
class StreamingSink : public GroupEntrySink {
public:
    StreamingSink(ListingWriter& writer, ToolStreams streams, bool showProgress)
        : m_writer(writer), m_streams(streams), m_showProgress(showProgress) {}

    void Begin() override {}
    void Accept(const GroupEntry& entry) override {
        m_writer.Add(entry, m_pageKind);
        // The count is set by ExchangeDone and runs down with each entry; the entry that brings it
        // to 0 closes the page. While it is 0 already, entries are added without closing one.
        if (m_pageLeft > 0 && --m_pageLeft == 0) EndPage();
    }
    // A query exchange brought `stored` records of a pass that holds `total`.
    void ExchangeDone(int32_t stored, int32_t total) {
        // Say the primary pass holds 5 records and arrives as 3 and 2. The first report sets
        // m_pageLeft to 3, m_known to 5 and m_inPass to 3; the second brings m_inPass to 5, which
        // ends the pass: m_earlierPasses becomes 5, m_inPass 0 and m_pass 1. A secondary pass of 4
        // records then makes m_known 9.
        m_pageLeft = stored > 0 ? stored : 0;
        m_known = m_earlierPasses + (total > 0 ? total : 0);
        // The kind is fixed before m_pass can move on below, so the last primary page is still
        // labelled "primary" while its entries arrive.
        m_inPass += m_pageLeft;
        // The page's entries are delivered after this report.
        m_pageKind = m_pass == 0 ? "primary" : "secondary";
        // A total of 0 satisfies this at once, so an empty pass also moves on to the next one.
        if (m_inPass >= total) {
            m_earlierPasses += total > 0 ? total : 0;
            m_inPass = 0;
            ++m_pass;
        }
    }
    void ClearProgress() {
        // The carriage return and the erase sequence empty the progress line, so that the next
        // message does not start behind its remains.
        if (m_progressShown) m_streams.err << "\r\033[K" << std::flush;
        m_progressShown = false;
    }

private:
    void EndPage() {
        m_writer.EndPage();
        if (!m_showProgress) return;
        m_streams.err << "\rtovftp: " << m_writer.Count() << " of " << m_known << " records"
                      << std::flush;
        m_progressShown = true;
    }

    ListingWriter& m_writer;
    ToolStreams m_streams;
    bool m_showProgress;
    bool m_progressShown = false;
    int32_t m_pageLeft = 0;
    // Records announced so far: those of the finished passes plus the current pass's total. The
    // sums are 64 bits wide because each total may fill 32.
    int64_t m_known = 0;
    int64_t m_earlierPasses = 0;
    int64_t m_inPass = 0;
    int m_pass = 0;  // 0 while the primary kind is listed
    const char* m_pageKind = "primary";
};

std::string Quoted(const std::optional<std::string>& text) {
    return "\"" + EscapeControls(text.value_or("")) + "\"";
}

// Warnings about the settings file read, if any.
std::vector<std::string> SettingsWarnings(const ToolSettings& settings) {
    // An empty path means that no settings file was found, so there is nothing to check.
    if (settings.origin.file[0] == '\0') return {};
    return CheckSettingsFile(settings.origin.file);
}

// The report and the warnings are written even when the settings refuse a call, so the user can
// see the values behind the refusal; the reason and the failing status follow after that.
int RunSettings(const Request& request, ToolStreams streams) {
    ToolSettings settings;
    LoadToolSettings(settings, request.user, request.passwordFile, request.settingsFile);
    WriteSettingsReport(streams.out, settings);
    for (const std::string& warning : SettingsWarnings(settings)) {
        streams.out << "warning          " << EscapeControls(settings.origin.file) << ", "
                    << warning << '\n';
    }
    // A failed write is reported ahead of unusable settings.
    if (!OutputWritten(streams)) return kExitOutputFailed;
    if (!settings.usable) {
        streams.err << "tovftp: " << SettingsProblemText(settings) << "\n";
        return kExitNoSession;
    }
    return kExitFound;
}

// The TLS options over the settings; a value that cannot be used is a usage error.
void ApplyTlsOptions(const Request& request, TlsSettings& tls) {
    // Without --tls the mode from the settings stays; no option here turns TLS off.
    if (request.tls) tls.mode = TlsMode::Required;
    if (request.tlsCaFile &&
        !ParseTlsCaFile(request.tlsCaFile->c_str(), request.tlsCaFile->size(), &tls)) {
        throw UsageError("--tls-ca-file must be a path without CR or LF");
    }
    if (request.tlsPin &&
        !ParseTlsPinSetting(request.tlsPin->c_str(), request.tlsPin->size(), &tls)) {
        throw UsageError("--tls-pin takes comma-separated base64 SHA-256 hashes of 44 characters");
    }
}

int RunLookup(const Request& request, ToolStreams streams) {
    in_addr parsed{};
    // Only the check counts: `parsed` is not used again, and the target below carries the address
    // as text.
    if (!ParseIPv4Address(request.server.c_str(), &parsed)) {
        throw UsageError("SERVER must be a dotted IPv4 address such as 127.0.0.1, not \"" +
                         EscapeControls(request.server) + "\"");
    }
    CheckLength(request.id, "--id", kMaxIdLength);
    CheckLength(request.key, "--key", kMaxKeyLength);
    CheckLength(request.name, "--name", kMaxNameLength);

    ToolSettings settings;
    LoadToolSettings(settings, request.user, request.passwordFile, request.settingsFile);
    if (!settings.usable) {
        streams.err << "tovftp: " << SettingsProblemText(settings) << "\n";
        return kExitNoSession;
    }

    const std::string where = request.server + ":" + std::to_string(request.port);
    // Installed before the library is called and kept until this function returns, because the
    // messages below still ask it for the first failure.
    ToolObserver observer(streams.err, request.verbose, where);
    observer.Note("user \"" + EscapeControls(settings.values.user) + "\" from " +
                  settings.userSource + ", password from " + settings.passwordSource);
    for (const std::string& warning : SettingsWarnings(settings)) {
        observer.Note("settings warning: " + EscapeControls(settings.origin.file) + ", " + warning);
    }
    if (settings.values.maxGroupEntries != kNoGroupEntryBound) {
        observer.Note("MaxGroupEntries " + std::to_string(settings.values.maxGroupEntries) +
                      " from " + settings.boundSource);
    }
    if (settings.values.pipelining)
        observer.Note("Pipelining on from " + settings.pipeliningSource);
    // Applied after the settings are loaded, so that the options win, and before the target is
    // built, which points at this same TlsSettings.
    ApplyTlsOptions(request, settings.values.tls);
    if (settings.values.tls.mode == TlsMode::Required) observer.Note("TLS required");
    observer.Note("connecting to " + where);
    // The target holds pointers into `request` and `settings`; both outlive the calls below.
    const LookupTarget target{request.server.c_str(),     request.port,
                              settings.values.user,       settings.values.password,
                              settings.values.pipelining, &settings.values.tls};
    // The library's own record of the failure: tovftp names it as a host would.
    CallFailureScope failureScope;
    // Looks at the observer when it is called, not when it is defined, so it is of use only once
    // the library has returned.
    auto reason = [&](const char* otherwise) {
        const auto& failure = observer.FirstFailure();
        return failure ? FailureText(*failure, where) : std::string(otherwise);
    };
    // Said with every outcome: a late answer to PASS is the server's throttle.
    auto finish = [&](int result) {
        // Comes first because Reason() and Text() are read after it, here and in the messages for
        // each outcome. Both commands therefore wrap their library call in `finish`.
        failureScope.Finish(result, request.server.c_str(), request.port, settings.values.password);
        if (result != TOV_RESULT_OK) {
            observer.Note("reason " + std::to_string(failureScope.Reason()) + " (" +
                          FailureReasonName(failureScope.Reason()) + ")");
        }
        if (const auto seconds = observer.SlowLogin()) {
            char text[160];
            (void)std::snprintf(text, sizeof text,
                                "tovftp: the server took %.1f s to answer the login: it may be "
                                "throttling logins from this address\n",
                                *seconds);
            streams.err << text;
        }
        return result;
    };
    auto noSession = [&] {
        streams.err << "tovftp: no session: " << reason(failureScope.Text()) << "\n";
        return kExitNoSession;
    };

    if (request.command == Command::Address) {
        char address[25] = {};
        const int result =
            finish(RunAddressLookup(target, OrNull(request.id), OrNull(request.key), address));
        observer.Note("done");
        if (result == TOV_RESULT_OK) {
            streams.out << EscapeControls(address) << '\n';
            return OutputWritten(streams) ? kExitFound : kExitOutputFailed;
        }
        // A missing session has its own exit status, so it is told apart before the causes of a
        // failed lookup.
        if (result == TOV_RESULT_NO_SESSION) return noSession();
        // Three cases in order: a failure that the observer saw is named in detail; one that only
        // the library recorded gets the library's text; what remains is an answer that nothing was
        // found, and the message repeats the id and key.
        if (observer.FirstFailure()) {
            streams.err << "tovftp: lookup failed: " << reason("") << "\n";
        } else if (failureScope.Reason() != TOV_FAILURE_NOT_FOUND) {
            streams.err << "tovftp: lookup failed: " << failureScope.Text() << "\n";
        } else {
            streams.err << "tovftp: nothing found for id " << Quoted(request.id) << " and key "
                        << Quoted(request.key) << "\n";
        }
        return kExitLookupFailed;
    }

    ListingWriter writer(streams.out, request.format);
    // Verbose lines go to the same stream as the progress line and would be mixed up with it, so
    // only one of the two is shown.
    StreamingSink sink(writer, streams, streams.errIsTerminal && !request.verbose);
    // The lambda refers to `sink`, which lives to the end of this function and so past the last
    // exchange.
    observer.OnExchangeDone(
        [&sink](int32_t stored, int32_t total) { sink.ExchangeDone(stored, total); });
    const int result = finish(
        RunGroupListing(target, OrNull(request.name), sink, settings.values.maxGroupEntries));
    observer.Note("done");
    sink.ClearProgress();
    if (result == TOV_RESULT_NO_SESSION) return noSession();
    // Told whether the listing is complete. This runs after a failure partway too, but not without
    // a session.
    writer.Finish(result == TOV_RESULT_OK);
    // The write error is tested before the result, so a listing that both failed and could not be
    // written ends with the output's status.
    if (!OutputWritten(streams, writer.WriteError())) return kExitOutputFailed;
    if (result == TOV_RESULT_OK) return kExitFound;
    std::string why = reason("a query exchange failed");
    const auto& failure = observer.FirstFailure();
    // The general reason is replaced by one that names the limit and where it was set, which is
    // what the user can change.
    if (failure && failure->failure.step == FailedStep::ListingBound) {
        why = "the server reported more records than MaxGroupEntries (" +
              std::to_string(settings.values.maxGroupEntries) + ", from " + settings.boundSource +
              ")";
    }
    streams.err << "tovftp: the listing failed after " << writer.Count() << " records: " << why
                << "\n";
    return kExitLookupFailed;
}

// The options every subcommand takes, on the main command too so that they
// may come before the subcommand.
void AddCommonOptions(CLI::App& app, Request& request, std::string& user) {
    // The main command and the subcommands bind these options to the same variables, so a value
    // lands in one place whichever side of the subcommand it stands on.
    app.add_option("--port", request.port, "Server port (the library's own calls use 21)")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    app.add_option("--user", user, "Login user name, over the settings");
    app.add_option("--password-file", request.passwordFile,
                   "File whose first line is the login password, over the settings");
    app.add_option("--settings", request.settingsFile,
                   "Settings file to read in place of the library's own (a host's "
                   "DllTovFtpCtrl.ini); the environment still goes over it");
    app.add_flag("--tls", request.tls,
                 "Require FTPS (AUTH TLS) with a verified server, over the setting Tls");
    app.add_option("--tls-ca-file", request.tlsCaFile,
                   "PEM file of the roots to trust, over the setting TlsCaFile");
    app.add_option("--tls-pin", request.tlsPin,
                   "Pinned SHA-256 of the server's key (base64, comma-separated), over TlsPin");
    app.add_flag("-v,--verbose", request.verbose,
                 "Show the dialogue both ways (password masked), where the login came from "
                 "and the time of each step, on standard error");
}

}  // namespace

// Option texts are parsed into plain strings first and moved into the optionals of the Request
// afterwards, because only the option's count tells a missing option from an empty one.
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
    // Lets a subcommand pass an option it does not know up to the main command. It is set before
    // the subcommands are added because CLI11 copies the setting into each one when it is created.
    app.fallthrough();
    app.footer(kFooter);
    AddCommonOptions(app, request, user);

    CLI::App* address =
        app.add_subcommand("address", "Print the address the server holds for an id and key");
    address->add_option("SERVER", request.server, "Server address, dotted IPv4")->required();
    CLI::Option* idOption =
        address->add_option("--id", id, "Id to look up (at most 23 characters)");
    CLI::Option* keyOption =
        address->add_option("--key", key, "Key to look up (at most 31 characters)");
    AddCommonOptions(*address, request, user);
    address->footer(kFooter);

    CLI::App* groups =
        app.add_subcommand("groups", "List every record the server holds for a name");
    groups->add_option("SERVER", request.server, "Server address, dotted IPv4")->required();
    CLI::Option* nameOption =
        groups->add_option("--name", name, "Name to list (at most 67 characters)");
    CLI::Option* jsonOption = groups->add_flag("--json", json, "Print JSON");
    // Excluding one option excludes both ways in CLI11, so --json with --csv is a parse error in
    // either order.
    groups->add_flag("--csv", csv, "Print CSV")->excludes(jsonOption);
    AddCommonOptions(*groups, request, user);
    groups->footer(kFooter);

    CLI::App* settings = app.add_subcommand(
        "settings", "Show the login a call would use (never the password) and where it came from");
    AddCommonOptions(*settings, request, user);
    settings->footer(kFooter);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as parse errors as well; once answered on the output
        // stream they count as success, provided that the text could be written.
        if (AnswerCliRequest(app, e, streams.out)) {
            return OutputWritten(streams) ? kExitFound : kExitOutputFailed;
        }
        std::string message = e.what();
        // Name the word that is not a subcommand rather than ask for one.
        if (app.get_subcommands().empty() && argc > 1) {
            // Takes the first word that is neither an option nor the value of one. In "tovftp
            // --port 2121 adress" the word 2121 is skipped because --port stands before it, and
            // "adress" is named. The form --port=2121 is skipped for its leading dash.
            for (int i = 1; i < argc; ++i) {
                const std::string word = argv[i];
                const std::string before = i > 1 ? argv[i - 1] : "";
                const bool isValue = before == "--port" || before == "--user" ||
                                     before == "--password-file" || before == "--settings" ||
                                     before == "--tls-ca-file" || before == "--tls-pin";
                if (!word.empty() && word[0] != '-' && !isValue) {
                    message = "unknown subcommand \"" + EscapeControls(word) +
                              "\" (address, groups or settings)";
                    break;
                }
            }
        }
        streams.err << "tovftp: " << message << " (see tovftp --help)\n";
        return kExitUsage;
    }
    if (idOption->count() > 0) request.id = id;
    if (keyOption->count() > 0) request.key = key;
    if (nameOption->count() > 0) request.name = name;
    // Each of the four commands has its own --user option and its own count, though all share one
    // string, so all four must be asked.
    const bool userGiven =
        app.get_option("--user")->count() > 0 || address->get_option("--user")->count() > 0 ||
        groups->get_option("--user")->count() > 0 || settings->get_option("--user")->count() > 0;
    if (userGiven) request.user = user;
    request.format = json ? ListingFormat::Json : csv ? ListingFormat::Csv : ListingFormat::Table;
    // The parser has made sure of exactly one subcommand, so what is neither address nor groups is
    // settings.
    request.command = address->parsed()  ? Command::Address
                      : groups->parsed() ? Command::Groups
                                         : Command::Settings;

    try {
        // An option given as an empty text counts as given here.
        if (request.command == Command::Address && !request.id && !request.key) {
            throw UsageError("address needs --id or --key (or both)");
        }
        if (request.command == Command::Settings) return RunSettings(request, streams);
        return RunLookup(request, streams);
    } catch (const UsageError& e) {
        // Usage errors thrown by the checks in RunLookup and while loading the settings end here,
        // before any session is attempted; other exceptions get the lookup failure status below.
        streams.err << "tovftp: " << e.what() << '\n';
        return kExitUsage;
    } catch (const std::exception& e) {
        streams.err << "tovftp: " << e.what() << '\n';
        return kExitLookupFailed;
    }
}

}  // namespace tov::tools
