// The login settings LoginUser and LoginPassword, read afresh for every call:
// defaults "aa" and "zq", then the [Settings] section of DllTovFtpCtrl.ini in
// the folder of the library module, then the environment variables
// TOV_LOGIN_USER and TOV_LOGIN_PASSWORD.
#pragma once

#include <cstddef>

namespace tov {

// "USER " or "PASS " + value + CR LF + NUL must fit the 1024-byte command buffer.
inline constexpr size_t kMaxCredentialLength = 1024 - 8;

struct LoginSettings {
    char user[kMaxCredentialLength + 1];
    char password[kMaxCredentialLength + 1];
};

// Parses ini text into settings (only [Settings] LoginUser / LoginPassword);
// keys it does not find keep their value.
void ApplySettingsIni(const char* text, size_t length, LoginSettings& settings);
// Fills settings from defaults, the settings file and the environment.
// False when a value holds CR or LF or is too long: the call must send nothing.
bool LoadLoginSettings(LoginSettings& settings);
// True when value can travel in a USER or PASS line.
bool IsValidCredential(const char* value);

}  // namespace tov
