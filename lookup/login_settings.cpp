#include "lookup/login_settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

#include "lookup/settings_file.h"
#include "lookup/settings_ini.h"

namespace tov {
namespace {

#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif
constexpr size_t kPathCapacity = 4096;

std::atomic<const char*> g_settingsFolderOverride{nullptr};

// Copies value into target (room for kMaxCredentialLength + 1) when it is valid.
bool TakeCredential(const char* value, char* target) {
    if (!IsValidCredential(value)) return false;
    std::memcpy(target, value, std::strlen(value) + 1);
    return true;
}

#ifdef _WIN32
// The process environment itself: the C runtime's getenv sees only its own
// copy, taken at start-up, and would miss a value the host set since.
bool ApplyEnvironmentVariable(const char* name, char* target) {
    char value[kMaxCredentialLength + 2];
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableA(name, value, static_cast<DWORD>(sizeof value));
    if (length == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return true;  // not set
        value[0] = '\0';                                            // set, but empty
    } else if (length >= sizeof value) {
        return false;  // too long for a command line
    }
    return TakeCredential(value, target);
}
#else
bool ApplyEnvironmentVariable(const char* name, char* target) {
    const char* value = std::getenv(name);
    return value == nullptr || TakeCredential(value, target);
}
#endif

// folder + separator + file name; false when it does not fit.
bool BuildSettingsPath(const char* folder, char* path, size_t capacity) {
    const size_t folderLength = std::strlen(folder);
    const bool needsSeparator =
        folderLength > 0 && folder[folderLength - 1] != '/' && folder[folderLength - 1] != '\\';
    const char separator[2] = {needsSeparator ? kPathSeparator : '\0', '\0'};
    const int length =
        std::snprintf(path, capacity, "%s%s%s", folder, separator, kSettingsFileName);
    return length > 0 && static_cast<size_t>(length) < capacity;
}

}  // namespace

bool IsValidCredential(const char* value) {
    if (value == nullptr) return false;
    for (size_t i = 0; i <= kMaxCredentialLength; ++i) {
        const char c = value[i];
        if (c == '\0') return true;
        if (c == '\r' || c == '\n') return false;
    }
    return false;  // longer than kMaxCredentialLength
}

void SetDefaultLoginSettings(LoginSettings& settings) {
    std::memcpy(settings.user, kDefaultLoginUser, std::strlen(kDefaultLoginUser) + 1);
    std::memcpy(settings.password, kDefaultLoginPassword, std::strlen(kDefaultLoginPassword) + 1);
}

bool ApplySettingsEnvironment(LoginSettings& settings) {
    const bool userOk = ApplyEnvironmentVariable(kUserEnvironmentVariable, settings.user);
    const bool passwordOk =
        ApplyEnvironmentVariable(kPasswordEnvironmentVariable, settings.password);
    return userOk && passwordOk;
}

bool LoadLoginSettings(LoginSettings& settings) {
    SetDefaultLoginSettings(settings);

    char folder[kPathCapacity];
    const char* override = g_settingsFolderOverride.load();
    bool haveFolder = false;
    if (override != nullptr) {
        const size_t length = std::strlen(override);
        if (length < sizeof folder) {
            std::memcpy(folder, override, length + 1);
            haveFolder = true;
        }
    } else {
        haveFolder = GetModuleFolder(folder, sizeof folder);
    }

    bool ok = true;
    char path[kPathCapacity];
    if (haveFolder && BuildSettingsPath(folder, path, sizeof path)) {
        SettingsIniParser parser(settings);
        const bool whole = ReadSettingsFile(path, parser);
        ok = parser.Finish() && whole;
    }
    // Both sources are read in full so that a refusal does not depend on order.
    const bool environmentOk = ApplySettingsEnvironment(settings);
    return ok && environmentOk;
}

void SetSettingsFolderOverride(const char* folder) { g_settingsFolderOverride.store(folder); }

}  // namespace tov
