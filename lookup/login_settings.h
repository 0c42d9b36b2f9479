// The library's settings, read afresh for every call: the login LoginUser
// and LoginPassword (defaults "aa" and "zq"), the optional bound
// MaxGroupEntries (none by default), the switch Pipelining (off by default)
// and the optional bound CallTimeout on a whole call (none by default), from the places and in the
// order that lookup/settings_search.h describes. Everything lives in fixed buffers; nothing is
// allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "session/tls_settings.h"

namespace tov {

// "USER " or "PASS " + value + CR LF + NUL must fit the 1024-byte command buffer.
inline constexpr size_t kMaxCredentialLength = 1024 - 8;

inline constexpr const char* kDefaultLoginUser = "aa";
inline constexpr const char* kDefaultLoginPassword = "zq";
inline constexpr const char* kSettingsFileName = "DllTovFtpCtrl.ini";
inline constexpr const char* kUserEnvironmentVariable = "TOV_LOGIN_USER";
inline constexpr const char* kPasswordEnvironmentVariable = "TOV_LOGIN_PASSWORD";
inline constexpr const char* kMaxGroupEntriesEnvironmentVariable = "TOV_MAX_GROUP_ENTRIES";
inline constexpr const char* kPipeliningEnvironmentVariable = "TOV_PIPELINING";
inline constexpr const char* kTlsEnvironmentVariable = "TOV_TLS";
inline constexpr const char* kTlsCaFileEnvironmentVariable = "TOV_TLS_CA_FILE";
inline constexpr const char* kTlsPinEnvironmentVariable = "TOV_TLS_PIN";
inline constexpr const char* kCallTimeoutEnvironmentVariable = "TOV_CALL_TIMEOUT";
// MaxGroupEntries when it is not set: group listings have no bound.
inline constexpr int32_t kNoGroupEntryBound = 0;
// CallTimeout when it is not set: only the limits of each step bound a call.
inline constexpr int32_t kNoCallTimeout = 0;
// The largest CallTimeout taken, in seconds (a day).
inline constexpr int32_t kMaxCallTimeoutSeconds = 86400;

struct LoginSettings {
    char user[kMaxCredentialLength + 1];
    char password[kMaxCredentialLength + 1];
    // The most entries a group listing may write, or kNoGroupEntryBound.
    int32_t maxGroupEntries;
    // Send commands without waiting for each reply where the next one is
    // already known (see CFtpCtrl::SetPipelining).
    bool pipelining;
    // Tls (off or required), TlsCaFile and TlsPin.
    TlsSettings tls;
    // Seconds a whole call may take, or kNoCallTimeout.
    int32_t callTimeoutSeconds;

    // Both texts are wiped, so no copy of the password outlives its use.
    ~LoginSettings();
};

// Why LoadLoginSettings refused the settings. When several values are
// refused, the first of these that applies is named.
enum class SettingsProblem {
    None,
    // The settings file is there but cannot be read whole, or where it would
    // be is not known, or it is not a settings file that can be read for
    // certain (SettingsFileProblem says why).
    File,
    MaxGroupEntries,  // MaxGroupEntries is not a positive number
    Pipelining,       // Pipelining is not a yes or no
    Tls,              // Tls, TlsCaFile or TlsPin has a value that cannot be used
    Credential,       // a login value holds CR or LF or is too long
    CallTimeout,      // CallTimeout is not a number of seconds from 1 to a day
};

// Why a settings file that is there was refused as a whole.
enum class SettingsFileFault {
    None,
    Unreadable,         // cannot be opened or read whole: a dangling link, a loop,
                        // no permission, not a regular file, an I/O error
    TooLarge,           // larger than kMaxSettingsFileSize
    NotText,            // a control character or NUL, or half a UTF-16 character
    WideCharacter,      // a UTF-16 character that does not fit in 8 bits
    BadLine,            // a line that is neither section, key, comment nor blank
    LineTooLong,        // such a line, too long to be read whole
    NoSettingsSection,  // keys, but no section [Settings]
    NoFolder,           // where the module's file would be is not known
};

struct SettingsFileProblem {
    SettingsFileFault fault = SettingsFileFault::None;
    uint32_t line = 0;  // the line (from 1) where the fault was found; 0: none
};

// A short English text for fault, such as "the settings file is larger than 1 MiB".
const char* SettingsFileFaultText(SettingsFileFault fault);

// The one of two problems that takes precedence (None only when both are).
SettingsProblem FirstProblem(SettingsProblem a, SettingsProblem b);

// True when value can travel in a USER or PASS line: no CR or LF, and short
// enough for the command buffer.
bool IsValidCredential(const char* value);

// Sets every value to its default.
void SetDefaultLoginSettings(LoginSettings& settings);

// Reads a MaxGroupEntries value of `length` bytes: decimal digits only,
// 1..INT32_MAX. False for anything else, an empty value included.
bool ParseMaxGroupEntries(const char* text, size_t length, int32_t* value);

// Reads a Pipelining value of `length` bytes: 1, yes, true or on for on and
// 0, no, false or off for off, ignoring case. False for anything else, an
// empty value included.
bool ParsePipelining(const char* text, size_t length, bool* value);

// Reads a Tls value: off or required, ignoring case.
bool ParseTlsMode(const char* text, size_t length, TlsMode* value);
// Reads a TlsCaFile value: a path that fits, without CR, LF or NUL; empty
// for the system's roots.
bool ParseTlsCaFile(const char* text, size_t length, TlsSettings* value);
// Reads a TlsPin value (see ParseTlsPins).
bool ParseTlsPinSetting(const char* text, size_t length, TlsSettings* value);

// Reads a CallTimeout value of `length` bytes: whole seconds, decimal digits
// only, 1..kMaxCallTimeoutSeconds. False for anything else.
bool ParseCallTimeout(const char* text, size_t length, int32_t* value);

// Parses settings-file text (see settings_ini.h): the keys LoginUser,
// LoginPassword, MaxGroupEntries, Pipelining, CallTimeout, Tls, TlsCaFile and TlsPin of section
// [Settings]. Section and key
// names ignore case, as the Windows profile functions do; the first occurrence of a key counts;
// blanks around names and values are dropped and one pair of double quotes
// around a value is removed; lines starting with ';' or '#' are comments.
// Keys not found keep their value. False when a value found is refused, or
// the text is not one the library can read for certain.
bool ApplySettingsIni(const char* text, size_t length, LoginSettings& settings);

// Applies TOV_LOGIN_USER, TOV_LOGIN_PASSWORD, TOV_MAX_GROUP_ENTRIES,
// TOV_PIPELINING and TOV_CALL_TIMEOUT where set. SettingsProblem::None when every value set was
// taken.
SettingsProblem ApplySettingsEnvironment(LoginSettings& settings);

struct SettingsOrigin;

// Fills settings from the defaults, the settings file and the environment.
// False when a value is refused or the settings file is there but cannot be
// read: the call must then send nothing. `problem`, when not null, says why;
// `origin`, when not null, where each value came from; `fileProblem`, when
// not null, why the settings file was refused (fault None when it was not).
bool LoadLoginSettings(LoginSettings& settings, SettingsProblem* problem = nullptr,
                       SettingsOrigin* origin = nullptr,
                       SettingsFileProblem* fileProblem = nullptr);

// The folder of the module that holds this library (the shared library, or
// the executable it is linked into), with no trailing separator; UTF-8 on
// Windows. It is found once, absolute, when the module is loaded, so a
// later change of the current folder does not move it. False when it could
// not be found or does not fit.
bool GetModuleFolder(char* folder, size_t capacity);

// Makes LoadLoginSettings look for the settings file in folder instead of the
// module's folder; null restores the module's folder. For tests and tovftp,
// which link the library statically; not exported from the shared library.
// The text must outlive its use.
void SetSettingsFolderOverride(const char* folder);

}  // namespace tov
