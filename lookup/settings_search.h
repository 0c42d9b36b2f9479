// The one search order of the settings, for the library and for tovftp:
//  1. the defaults (LoginUser "aa", LoginPassword "zq", no MaxGroupEntries);
//  2. one settings file, the first of these that exists:
//     DllTovFtpCtrl.ini in the folder of the library module, then, on
//     systems other than Windows, /etc/DllTovFtpCtrl.ini; a file that is
//     there but cannot be read refuses the call, it is not passed over,
//     and so does a module whose own folder cannot be known;
//  3. the environment variables TOV_LOGIN_USER, TOV_LOGIN_PASSWORD,
//     TOV_MAX_GROUP_ENTRIES, TOV_PIPELINING and TOV_CALL_TIMEOUT, each over
//     any file;
//  4. tovftp alone: its --user and --password-file over all of these.
#pragma once

#include <cstddef>

#include "lookup/settings_file.h"
#include "lookup/settings_ini.h"

namespace tov {

inline constexpr size_t kSettingsPathCapacity = 4096;
// The settings file of the whole system, read when the module has none.
inline constexpr const char* kSystemSettingsFile = "/etc/DllTovFtpCtrl.ini";

// Where a value a call uses came from.
enum class SettingSource { Default, File, Environment };

struct SettingsOrigin {
    // The settings file read (or refused); empty when none was found.
    char file[kSettingsPathCapacity];
    // The places looked at, in order, each ending with a NUL; the last one
    // is followed by a second NUL.
    char searched[2 * kSettingsPathCapacity];
    SettingSource user;
    SettingSource password;
    SettingSource maxGroupEntries;
    SettingSource pipelining;
    SettingSource tls;
    SettingSource callTimeout;
};

// Feeds parser the first settings file of the search order that exists.
// `origin`, when not null, receives the places searched and the file read;
// `why`, when not null, the fault when the result is Refused.
SettingsFileRead ReadSearchedSettingsFile(SettingsIniParser& parser, SettingsOrigin* origin,
                                          SettingsFileFault* why = nullptr);

// Makes the search read `path` instead of /etc/DllTovFtpCtrl.ini; null
// restores it. For tests that link the library statically; not exported
// from the shared library. The text must outlive its use.
void SetSystemSettingsFileOverride(const char* path);

}  // namespace tov
