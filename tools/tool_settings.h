// The login tovftp uses: the library's settings, found as the library finds
// them (lookup/settings_search.h), with --user and --password-file over
// all, and where each value came from.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "lookup/login_settings.h"
#include "lookup/settings_search.h"

namespace tov::tools {

struct ToolSettings {
    LoginSettings values{};
    SettingsOrigin origin{};
    SettingsProblem problem = SettingsProblem::None;
    // Why the settings file was refused, and at which line.
    SettingsFileProblem fileProblem{};
    // False when the settings refuse the call (problem says why).
    bool usable = false;
    // Where each value came from, in words.
    std::string userSource;
    std::string passwordSource;
    std::string boundSource;
    std::string pipeliningSource;
};

// Loads the settings and applies the command line's user and password file.
// With `settingsFile`, that file is read in place of the library's search
// (the environment still goes over it). Throws UsageError for a value from
// the command line that cannot be used.
void LoadToolSettings(ToolSettings& settings, const std::optional<std::string>& user,
                      const std::string& passwordFile, const std::string& settingsFile = "");

// Why the settings refuse the call, in words.
std::string SettingsProblemText(const ToolSettings& settings);

// `tovftp settings`: each value a call would use (never the password) and
// where it came from, then the places searched for the settings file.
void WriteSettingsReport(std::ostream& out, const ToolSettings& settings);

}  // namespace tov::tools
