/*
 * Builds one call's settings in layers: defaults, then what the settings file's parser finds, then
 * the environment variables, each layer overwriting just the values it holds. The parse functions
 * take a pointer and a length, leave their target untouched when they refuse, and accept a null
 * target for a mere check. LoadLoginSettings drives the layers and merges the file's problem with
 * the environment's through FirstProblem, so the outcome follows a fixed precedence. No state is
 * kept between calls; the results live in the caller's LoginSettings, and buffers that may hold a
 * login value are wiped before they go out of scope.
 */
#include "lookup/login_settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#ifdef _WIN32
#include <windows.h>
#endif

#include "lookup/ascii_case.h"
#include "lookup/settings_file.h"
#include "lookup/settings_ini.h"
#include "lookup/settings_search.h"
#include "session/secure_wipe.h"
#include "session/tls_pin.h"

namespace tov {
namespace {

// Copies value into target (room for kMaxCredentialLength + 1) when it is valid.
bool TakeCredential(const char* value, char* target) {
    // The check also bounds the length, so the copy with its NUL fits target. A refused value
    // leaves target as it was.
    if (!IsValidCredential(value)) return false;
    std::memcpy(target, value, std::strlen(value) + 1);
    return true;
}

// TooLong is kept apart from NotSet so that an oversized value refuses the call instead of quietly
// giving way to the file's value or the default. The buffer holds a usable text only with Set.
enum class Variable { NotSet, Set, TooLong };

#ifdef _WIN32
// The process environment itself: the C runtime's getenv sees only its own
// copy, taken at start-up, and would miss a value the host set since.
Variable ReadVariable(const char* name, char* value, size_t capacity) {
    // A length of 0 means either an empty value or no such variable, and only the last error tells
    // them apart. It is cleared first so that an older error cannot make an empty variable look
    // unset.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableA(name, value, static_cast<DWORD>(capacity));
    if (length == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return Variable::NotSet;
        value[0] = '\0';  // set, but empty
        return Variable::Set;
    }
    // On success the length excludes the NUL; when the buffer is too small it is the size needed,
    // NUL included. With a capacity of 32, 31 characters return 31 and are Set, while 32
    // characters return 33 and are TooLong.
    return length >= capacity ? Variable::TooLong : Variable::Set;
}
#else
Variable ReadVariable(const char* name, char* value, size_t capacity) {
    const char* text = std::getenv(name);
    if (text == nullptr) return Variable::NotSet;
    const size_t length = std::strlen(text);
    if (length >= capacity) return Variable::TooLong;
    std::memcpy(value, text, length + 1);
    return Variable::Set;
}
#endif

// Takes a credential variable that is set; false when it is refused.
bool ApplyCredentialVariable(const char* name, char* target) {
    // One byte more than a credential may have, so a longer value shows.
    char value[kMaxCredentialLength + 2];
    const Variable state = ReadVariable(name, value, sizeof value);
    // An unset variable is a success that keeps the value from the file or the default. A variable
    // set to an empty text is a valid credential and replaces that value.
    const bool ok =
        state == Variable::NotSet || (state == Variable::Set && TakeCredential(value, target));
    SecureWipe(value, sizeof value);
    return ok;
}

// Takes a variable that is set through parse (as the settings file's value
// of the same key is read); false when it is refused.
template <class Value, size_t kCapacity = 32>
bool ApplyParsedVariable(const char* name, bool (*parse)(const char*, size_t, Value*),
                         Value* target) {
    // The value goes to the parser whole, so an empty variable is judged by the parser's own rule:
    // refused as a number, taken as a TlsCaFile.
    char value[kCapacity];
    switch (ReadVariable(name, value, sizeof value)) {
        case Variable::NotSet:
            return true;
        case Variable::Set:
            return parse(value, std::strlen(value), target);
        case Variable::TooLong:
            break;
    }
    return false;
}

// Whether the variable is set, even when empty (or too long to be taken).
bool IsVariableSet(const char* name) {
    char value[kMaxCredentialLength + 2];
    const bool set = ReadVariable(name, value, sizeof value) != Variable::NotSet;
    SecureWipe(value, sizeof value);
    return set;
}

// The environment is asked first because its values are applied last. It is named as the source
// even when its value was refused.
SettingSource SourceOf(const char* variable, bool inFile) {
    if (IsVariableSet(variable)) return SettingSource::Environment;
    return inFile ? SettingSource::File : SettingSource::Default;
}

}  // namespace

SettingsProblem FirstProblem(SettingsProblem a, SettingsProblem b) {
    // None has the lowest number, so it must be handled before the comparison, or it would hide a
    // real problem. For example, Credential and Pipelining together give Pipelining.
    if (a == SettingsProblem::None) return b;
    if (b == SettingsProblem::None) return a;
    // The enumerators are listed in order of precedence.
    return static_cast<int>(a) < static_cast<int>(b) ? a : b;
}

bool IsValidCredential(const char* value) {
    if (value == nullptr) return false;
    // The bound is inclusive so that the NUL after a value of full length is still seen: 1016
    // characters pass, 1017 do not, and nothing past index 1016 is read. CR and LF are refused
    // because they would end the FTP command line early.
    for (size_t i = 0; i <= kMaxCredentialLength; ++i) {
        const char c = value[i];
        if (c == '\0') return true;
        if (c == '\r' || c == '\n') return false;
    }
    return false;  // longer than kMaxCredentialLength
}

LoginSettings::~LoginSettings() {
    SecureWipe(user, sizeof user);
    SecureWipe(password, sizeof password);
}

// Several members have no initialiser of their own, so each is assigned here; a new member needs
// its line too, since the later layers write only what they find.
void SetDefaultLoginSettings(LoginSettings& settings) {
    std::memcpy(settings.user, kDefaultLoginUser, std::strlen(kDefaultLoginUser) + 1);
    std::memcpy(settings.password, kDefaultLoginPassword, std::strlen(kDefaultLoginPassword) + 1);
    settings.maxGroupEntries = kNoGroupEntryBound;
    settings.pipelining = false;
    settings.tls = TlsSettings{};
    settings.callTimeoutSeconds = kNoCallTimeout;
}

const char* SettingsFileFaultText(SettingsFileFault fault) {
    // There is no default label, so compilers that check switches can point out an enumerator
    // without a text. None leaves the switch for the final return.
    switch (fault) {
        case SettingsFileFault::None:
            break;
        case SettingsFileFault::Unreadable:
            return "the settings file is there but cannot be opened or read";
        case SettingsFileFault::TooLarge:
            return "the settings file is larger than 1 MiB";
        case SettingsFileFault::NotText:
            return "the settings file holds bytes that are not text";
        case SettingsFileFault::WideCharacter:
            return "the settings file holds a character that does not fit in 8 bits";
        case SettingsFileFault::BadLine:
            return "a line of the settings file is neither a section, a key, a comment nor blank";
        case SettingsFileFault::LineTooLong:
            return "a line of the settings file that is not a setting is too long to be read";
        case SettingsFileFault::NoSettingsSection:
            return "the settings file holds keys but no section [Settings]";
        case SettingsFileFault::NoFolder:
            return "the folder of the library module is not known";
    }
    return "no fault";
}

bool ParseMaxGroupEntries(const char* text, size_t length, int32_t* value) {
    if (text == nullptr || length == 0) return false;
    int64_t number = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        number = number * 10 + (text[i] - '0');
        // Testing after each digit keeps number small enough that the next multiplication cannot
        // overflow 64 bits. 2147483647 is taken; 2147483648 is refused at its last digit.
        if (number > INT32_MAX) return false;
    }
    // Zero is kNoGroupEntryBound, so taking it would silently remove the bound. Leading zeros are
    // fine: "007" gives 7.
    if (number == 0) return false;
    if (value != nullptr) *value = static_cast<int32_t>(number);
    return true;
}

bool ParseCallTimeout(const char* text, size_t length, int32_t* value) {
    int32_t seconds = 0;
    // The digits go into a local first, so a number that parses but is too large, such as 86401,
    // does not reach *value.
    if (!ParseMaxGroupEntries(text, length, &seconds) || seconds > kMaxCallTimeoutSeconds) {
        return false;
    }
    if (value != nullptr) *value = seconds;
    return true;
}

bool ParsePipelining(const char* text, size_t length, bool* value) {
    if (text == nullptr) return false;
    for (const char* word : {"1", "yes", "true", "on"}) {
        if (EqualsIgnoringCase(text, length, word)) {
            if (value != nullptr) *value = true;
            return true;
        }
    }
    for (const char* word : {"0", "no", "false", "off"}) {
        if (EqualsIgnoringCase(text, length, word)) {
            if (value != nullptr) *value = false;
            return true;
        }
    }
    return false;
}

bool ParseTlsMode(const char* text, size_t length, TlsMode* value) {
    if (text == nullptr) return false;
    // Any word other than the two known ones is refused, not read as off, so a misspelt "required"
    // cannot lead to a plain FTP session.
    TlsMode mode = TlsMode::Off;
    if (EqualsIgnoringCase(text, length, "required")) {
        mode = TlsMode::Required;
    } else if (!EqualsIgnoringCase(text, length, "off")) {
        return false;
    }
    if (value != nullptr) *value = mode;
    return true;
}

bool ParseTlsCaFile(const char* text, size_t length, TlsSettings* value) {
    // Equality is refused too, because the NUL added below needs the last byte. An empty text
    // passes and clears a path set by an earlier layer.
    if (text == nullptr || length >= kTlsCaFileCapacity) return false;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\0' || text[i] == '\r' || text[i] == '\n') return false;
    }
    if (value != nullptr) {
        std::memcpy(value->caFile, text, length);
        value->caFile[length] = '\0';
    }
    return true;
}

bool ParseTlsPinSetting(const char* text, size_t length, TlsSettings* value) {
    // Parsing goes into a temporary, so a refused list leaves the earlier pins whole. Only the
    // pins and their count are copied back, which keeps the mode and caFile already in *value; the
    // new list replaces the old one.
    TlsSettings parsed;
    if (!ParseTlsPins(text, length, parsed)) return false;
    if (value != nullptr) {
        std::memcpy(value->pins, parsed.pins, sizeof parsed.pins);
        value->pinCount = parsed.pinCount;
    }
    return true;
}

SettingsProblem ApplySettingsEnvironment(LoginSettings& settings) {
    // Every variable is looked at, so that a refusal does not depend on order.
    const bool userOk = ApplyCredentialVariable(kUserEnvironmentVariable, settings.user);
    const bool passwordOk =
        ApplyCredentialVariable(kPasswordEnvironmentVariable, settings.password);
    const bool boundOk = ApplyParsedVariable(kMaxGroupEntriesEnvironmentVariable,
                                             ParseMaxGroupEntries, &settings.maxGroupEntries);
    const bool pipeliningOk =
        ApplyParsedVariable(kPipeliningEnvironmentVariable, ParsePipelining, &settings.pipelining);
    const bool callTimeoutOk = ApplyParsedVariable(kCallTimeoutEnvironmentVariable,
                                                   ParseCallTimeout, &settings.callTimeoutSeconds);
    // These three share one problem value, so stopping at the first refusal does not change the
    // result. The path and the pins get buffers sized from their own limits instead of the default
    // 32 bytes.
    const bool tlsOk =
        ApplyParsedVariable(kTlsEnvironmentVariable, ParseTlsMode, &settings.tls.mode) &&
        ApplyParsedVariable<TlsSettings, kTlsCaFileCapacity + 1>(kTlsCaFileEnvironmentVariable,
                                                                 ParseTlsCaFile, &settings.tls) &&
        ApplyParsedVariable<TlsSettings, kMaxTlsPins * kTlsPinTextSize + 1>(
            kTlsPinEnvironmentVariable, ParseTlsPinSetting, &settings.tls);
    // The tests follow the order of the SettingsProblem enumerators, so the problem named here
    // agrees with the precedence FirstProblem applies. Keep both in step.
    if (!boundOk) return SettingsProblem::MaxGroupEntries;
    if (!pipeliningOk) return SettingsProblem::Pipelining;
    if (!tlsOk) return SettingsProblem::Tls;
    if (!userOk || !passwordOk) return SettingsProblem::Credential;
    return callTimeoutOk ? SettingsProblem::None : SettingsProblem::CallTimeout;
}

bool LoadLoginSettings(LoginSettings& settings, SettingsProblem* problem, SettingsOrigin* origin,
                       SettingsFileProblem* fileProblem) {
    // The defaults must come first, as they would overwrite anything read before them. After a
    // false return settings may be partly filled and must not be used.
    SetDefaultLoginSettings(settings);

    SettingsIniParser parser(settings);
    SettingsFileFault readFault = SettingsFileFault::Unreadable;
    const SettingsFileRead read = ReadSearchedSettingsFile(parser, origin, &readFault);
    parser.Finish();
    SettingsProblem found =
        read == SettingsFileRead::Refused ? SettingsProblem::File : parser.Problem();
    if (fileProblem != nullptr) {
        *fileProblem = read == SettingsFileRead::Refused ? SettingsFileProblem{readFault, 0}
                                                         : parser.FileProblem();
    }
    // Both sources are read in full so that a refusal does not depend on order.
    const SettingsProblem environment = ApplySettingsEnvironment(settings);
    // A good variable does not excuse a refused value in the file, since both problems count. A
    // bad CallTimeout in the file with a bad TOV_TLS gives Tls.
    found = FirstProblem(found, environment);
    // The sources are filled in even when the settings are refused. Among the TLS variables,
    // TOV_TLS alone makes the source of tls Environment.
    if (origin != nullptr) {
        origin->user = SourceOf(kUserEnvironmentVariable, parser.UserSeen());
        origin->password = SourceOf(kPasswordEnvironmentVariable, parser.PasswordSeen());
        origin->maxGroupEntries = SourceOf(kMaxGroupEntriesEnvironmentVariable, parser.BoundSeen());
        origin->pipelining = SourceOf(kPipeliningEnvironmentVariable, parser.PipeliningSeen());
        origin->tls = SourceOf(kTlsEnvironmentVariable, parser.TlsSeen());
        origin->callTimeout = SourceOf(kCallTimeoutEnvironmentVariable, parser.CallTimeoutSeen());
    }
    if (problem != nullptr) *problem = found;
    return found == SettingsProblem::None;
}

}  // namespace tov
