/*
 * Fills a ToolSettings in layers, each over the one before, and keeps beside the values the words
 * that say where they came from. LoadLoginSettings supplies the lower layers unless a settings
 * file is named, in which case defaults, file and environment are applied here; the command line's
 * user and password file go over either. A refusal is kept as a problem code with `usable` false,
 * which SettingsProblemText puts into words, while an unusable command line value throws. The
 * report reads the loaded result, so loading comes first.
 */
#include "tools/tool_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/secret_file.h"
#include "tools/safe_text.h"
#include "tools/usage_error.h"

namespace tov::tools {
namespace {

// `variable` matters only for the Environment case; a file's path is escaped because the words end
// up on a terminal.
std::string SourceText(SettingSource source, const char* variable, const SettingsOrigin& origin) {
    switch (source) {
        case SettingSource::File:
            return EscapeControls(origin.file);
        case SettingSource::Environment:
            return std::string("the environment variable ") + variable;
        case SettingSource::Default:
            break;
    }
    return "the default";
}

// The environment is asked first because it goes over the file. Only a null result means that the
// variable is not set.
SettingSource SourceOf(bool inFile, const char* variable) {
    if (std::getenv(variable) != nullptr) return SettingSource::Environment;
    return inFile ? SettingSource::File : SettingSource::Default;
}

// The settings as the library would take them from `path`: defaults, the
// file, then the environment.
void LoadGivenSettingsFile(ToolSettings& settings, const std::string& path) {
    SetDefaultLoginSettings(settings.values);
    SettingsOrigin& origin = settings.origin;
    // `searched` is a list of NUL-terminated strings closed by an empty one. Zeroing the struct
    // and limiting the copy to one byte less than the field leaves a second NUL after the path,
    // even a cut one; without it the walk in WriteSettingsReport would run on past the end.
    std::memset(&origin, 0, sizeof origin);
    (void)std::snprintf(origin.file, sizeof origin.file, "%s", path.c_str());
    (void)std::snprintf(origin.searched, sizeof origin.searched - 1, "%s", path.c_str());
    std::error_code error;
    std::ifstream file(path, std::ios::binary);
    std::ostringstream read;
    // The regular file test also turns away a folder, which some platforms let a stream open.
    if (!std::filesystem::is_regular_file(path, error) || !file) {
        throw UsageError("--settings " + EscapeControls(path) + ": cannot be read");
    }
    read << file.rdbuf();  // an empty file sets only read's failbit
    const std::string text = read.str();
    SettingsIniParser parser(settings.values);
    parser.Feed(text.data(), text.size());
    const bool taken = parser.Finish();
    if (!taken) settings.fileProblem = parser.FileProblem();
    // The environment is applied even when the file was refused; FirstProblem then gets both
    // outcomes, the file's first.
    settings.problem = FirstProblem(taken ? SettingsProblem::None : parser.Problem(),
                                    ApplySettingsEnvironment(settings.values));
    settings.usable = settings.problem == SettingsProblem::None;
    origin.user = SourceOf(parser.UserSeen(), kUserEnvironmentVariable);
    origin.password = SourceOf(parser.PasswordSeen(), kPasswordEnvironmentVariable);
    origin.maxGroupEntries = SourceOf(parser.BoundSeen(), kMaxGroupEntriesEnvironmentVariable);
    origin.pipelining = SourceOf(parser.PipeliningSeen(), kPipeliningEnvironmentVariable);
}

}  // namespace

void LoadToolSettings(ToolSettings& settings, const std::optional<std::string>& user,
                      const std::string& passwordFile, const std::string& settingsFile) {
    if (settingsFile.empty()) {
        settings.usable = LoadLoginSettings(settings.values, &settings.problem, &settings.origin,
                                            &settings.fileProblem);
    } else {
        LoadGivenSettingsFile(settings, settingsFile);
    }
    // The words are made before the command line is applied, so that --user and --password-file
    // can replace them below.
    settings.userSource =
        SourceText(settings.origin.user, kUserEnvironmentVariable, settings.origin);
    settings.passwordSource =
        SourceText(settings.origin.password, kPasswordEnvironmentVariable, settings.origin);
    settings.boundSource = SourceText(settings.origin.maxGroupEntries,
                                      kMaxGroupEntriesEnvironmentVariable, settings.origin);
    settings.pipeliningSource =
        SourceText(settings.origin.pipelining, kPipeliningEnvironmentVariable, settings.origin);
    if (user) {
        // Checked before the copy, because snprintf cuts a text that does not fit without
        // reporting it here.
        if (!IsValidCredential(user->c_str())) {
            throw UsageError("--user must not hold CR or LF and must fit a USER line");
        }
        (void)std::snprintf(settings.values.user, sizeof settings.values.user, "%s", user->c_str());
        settings.userSource = "--user";
    }
    if (!passwordFile.empty()) {
        std::string password;
        std::string error;
        const bool read = ReadSecretFile(passwordFile, password, error);
        const bool valid = read && IsValidCredential(password.c_str());
        if (valid) {
            (void)std::snprintf(settings.values.password, sizeof settings.values.password, "%s",
                                password.c_str());
        }
        // Wiped after the copy and before either throw, so the failing paths pass through here
        // too.
        WipeSecret(password);
        if (!read) throw UsageError(error);
        if (!valid) {
            throw UsageError("the password in " + passwordFile + " holds CR or LF or is too long");
        }
        settings.passwordSource = "--password-file " + passwordFile;
    }
    // Only a refused login value can be replaced from the command line.
    if (!settings.usable && settings.problem == SettingsProblem::Credential && user &&
        !passwordFile.empty()) {
        // Both values must be given, since the Credential code does not tell which of the two was
        // refused. `problem` keeps its code, so callers have to test `usable` and not `problem`.
        settings.usable = true;
    }
}

std::string SettingsProblemText(const ToolSettings& settings) {
    switch (settings.problem) {
        case SettingsProblem::File: {
            const SettingsFileProblem& file = settings.fileProblem;
            // A File problem without a fault in the content is worded as a file that could not be
            // read.
            if (file.fault == SettingsFileFault::None ||
                file.fault == SettingsFileFault::Unreadable) {
                return "the settings file " + EscapeControls(settings.origin.file) +
                       " is there but cannot be read";
            }
            std::string text = EscapeControls(settings.origin.file);
            if (file.line > 0) text += ":" + std::to_string(file.line);
            return text + ": " + SettingsFileFaultText(file.fault);
        }
        case SettingsProblem::MaxGroupEntries:
            return "MaxGroupEntries (" + settings.boundSource + ") is not a positive number";
        case SettingsProblem::Pipelining:
            return "Pipelining (" + settings.pipeliningSource + ") is not a yes or no";
        case SettingsProblem::Tls:
            return "Tls, TlsCaFile or TlsPin has a value that cannot be used (Tls is off or "
                   "required; TlsPin is comma-separated base64 SHA-256 hashes)";
        case SettingsProblem::CallTimeout:
            return "CallTimeout is not a number of seconds from 1 to 86400";
        case SettingsProblem::Credential:
        case SettingsProblem::None:
            break;
    }
    return "the login settings hold a value that cannot be sent (CR, LF or too long)";
}

void WriteSettingsReport(std::ostream& out, const ToolSettings& settings) {
    out << "LoginUser        " << EscapeControls(settings.values.user) << "  (from "
        << settings.userSource << ")\n";
    out << "LoginPassword    (not shown)  (from " << settings.passwordSource << ")\n";
    out << "MaxGroupEntries  ";
    if (settings.values.maxGroupEntries == kNoGroupEntryBound) {
        out << "none";
    } else {
        out << settings.values.maxGroupEntries;
    }
    out << "  (from " << settings.boundSource << ")\n";
    out << "Pipelining       " << (settings.values.pipelining ? "on" : "off") << "  (from "
        << settings.pipeliningSource << ")\n";
    const char* searched = settings.origin.searched;
    // Each step skips one string and its NUL: from "a.ini" the pointer moves 5 + 1 bytes to the
    // next path, and the empty string ends the walk. The path equal to origin.file is the one that
    // was found; with no file found, no path matches and each is listed as not there.
    while (*searched != '\0') {
        const bool isFile = std::strcmp(searched, settings.origin.file) == 0;
        out << "settings file    " << EscapeControls(searched)
            << (isFile ? (settings.problem == SettingsProblem::File ? "  (there, cannot be read)"
                                                                    : "  (read)")
                       : "  (not there)")
            << '\n';
        searched += std::strlen(searched) + 1;
    }
    if (settings.origin.searched[0] == '\0') out << "settings file    (no place to look)\n";
}

}  // namespace tov::tools
