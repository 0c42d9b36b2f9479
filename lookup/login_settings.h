// The login settings LoginUser and LoginPassword, read afresh for every call:
// defaults "aa" and "zq", then the [Settings] section of DllTovFtpCtrl.ini in
// the folder of the library module, then the environment variables
// TOV_LOGIN_USER and TOV_LOGIN_PASSWORD (a variable that is set overrides,
// even when empty). Everything lives in fixed buffers; nothing is allocated.
#pragma once

#include <cstddef>

namespace tov {

// "USER " or "PASS " + value + CR LF + NUL must fit the 1024-byte command buffer.
inline constexpr size_t kMaxCredentialLength = 1024 - 8;

inline constexpr const char* kDefaultLoginUser = "aa";
inline constexpr const char* kDefaultLoginPassword = "zq";
inline constexpr const char* kSettingsFileName = "DllTovFtpCtrl.ini";
inline constexpr const char* kUserEnvironmentVariable = "TOV_LOGIN_USER";
inline constexpr const char* kPasswordEnvironmentVariable = "TOV_LOGIN_PASSWORD";

struct LoginSettings {
    char user[kMaxCredentialLength + 1];
    char password[kMaxCredentialLength + 1];
};

// True when value can travel in a USER or PASS line: no CR or LF, and short
// enough for the command buffer.
bool IsValidCredential(const char* value);

// Sets both values to their defaults.
void SetDefaultLoginSettings(LoginSettings& settings);

// Parses settings-file text: the keys LoginUser and LoginPassword of section
// [Settings]. Section and key names ignore case, as the Windows profile
// functions do; the first occurrence of a key counts; blanks around names and
// values are dropped and one pair of double quotes around a value is removed;
// lines starting with ';' or '#' are comments. Keys not found keep their
// value. False when a value found is too long or holds CR or LF.
bool ApplySettingsIni(const char* text, size_t length, LoginSettings& settings);

// Applies TOV_LOGIN_USER and TOV_LOGIN_PASSWORD where set. False when a value
// is too long or holds CR or LF.
bool ApplySettingsEnvironment(LoginSettings& settings);

// Fills settings from the defaults, the settings file and the environment.
// False when a value is refused: the call must then send nothing.
bool LoadLoginSettings(LoginSettings& settings);

// The folder of the module that holds this library (the shared library, or
// the executable it is linked into), with no trailing separator. False when
// it cannot be found or does not fit.
bool GetModuleFolder(char* folder, size_t capacity);

// Makes LoadLoginSettings look for the settings file in folder instead of the
// module's folder; null restores the module's folder. For tests that link the
// library statically; not exported from the shared library. The text must
// outlive its use.
void SetSettingsFolderOverride(const char* folder);

}  // namespace tov
