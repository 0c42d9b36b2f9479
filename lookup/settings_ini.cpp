#include "lookup/settings_ini.h"

#include <cstring>

#include "lookup/ascii_case.h"
#include "session/secure_wipe.h"

namespace tov {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Narrows [begin, end) to its text without blanks at either end.
void Trim(const char*& begin, const char*& end) {
    while (begin < end && IsBlank(*begin)) ++begin;
    while (end > begin && IsBlank(end[-1])) --end;
}

}  // namespace

SettingsIniParser::~SettingsIniParser() { SecureWipe(m_line, sizeof m_line); }

void SettingsIniParser::Refuse(SettingsProblem problem) {
    m_problem = FirstProblem(m_problem, problem);
}

void SettingsIniParser::Feed(const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == '\n') {
            EndLine();
            continue;
        }
        if (m_length < kLineCapacity) {
            m_line[m_length++] = c;
        } else {
            m_lineOverflow = true;
        }
    }
}

bool SettingsIniParser::Finish() {
    if (m_length > 0 || m_lineOverflow) EndLine();
    return m_problem == SettingsProblem::None;
}

void SettingsIniParser::EndLine() {
    const char* begin = m_line;
    const char* end = m_line + m_length;
    const bool overflow = m_lineOverflow;
    m_length = 0;
    m_lineOverflow = false;

    if (m_firstLine) {
        m_firstLine = false;
        // A UTF-8 byte order mark, as some editors write it.
        if (end - begin >= 3 && std::memcmp(begin, "\xEF\xBB\xBF", 3) == 0) begin += 3;
    }
    if (end > begin && end[-1] == '\r') --end;  // CR LF line ends
    Trim(begin, end);
    if (begin == end || *begin == ';' || *begin == '#') return;

    if (*begin == '[') {
        const char* close = static_cast<const char*>(std::memchr(begin, ']', end - begin));
        m_inSettings = false;
        if (close == nullptr || overflow) return;
        const char* nameBegin = begin + 1;
        const char* nameEnd = close;
        Trim(nameBegin, nameEnd);
        m_inSettings = EqualsIgnoringCase(nameBegin, nameEnd - nameBegin, "Settings");
        return;
    }
    if (!m_inSettings) return;

    const char* equals = static_cast<const char*>(std::memchr(begin, '=', end - begin));
    if (equals == nullptr) return;
    const char* keyBegin = begin;
    const char* keyEnd = equals;
    Trim(keyBegin, keyEnd);
    const size_t keyLength = keyEnd - keyBegin;

    enum class Key { User, Password, Bound, Pipelining, Tls, TlsCaFile, TlsPin } key;
    if (!m_userSeen && EqualsIgnoringCase(keyBegin, keyLength, "LoginUser")) {
        m_userSeen = true;
        key = Key::User;
    } else if (!m_passwordSeen && EqualsIgnoringCase(keyBegin, keyLength, "LoginPassword")) {
        m_passwordSeen = true;
        key = Key::Password;
    } else if (!m_boundSeen && EqualsIgnoringCase(keyBegin, keyLength, "MaxGroupEntries")) {
        m_boundSeen = true;
        key = Key::Bound;
    } else if (!m_pipeliningSeen && EqualsIgnoringCase(keyBegin, keyLength, "Pipelining")) {
        m_pipeliningSeen = true;
        key = Key::Pipelining;
    } else if (!m_tlsSeen && EqualsIgnoringCase(keyBegin, keyLength, "Tls")) {
        m_tlsSeen = true;
        key = Key::Tls;
    } else if (!m_tlsCaFileSeen && EqualsIgnoringCase(keyBegin, keyLength, "TlsCaFile")) {
        m_tlsCaFileSeen = true;
        key = Key::TlsCaFile;
    } else if (!m_tlsPinSeen && EqualsIgnoringCase(keyBegin, keyLength, "TlsPin")) {
        m_tlsPinSeen = true;
        key = Key::TlsPin;
    } else {
        return;
    }
    SettingsProblem refusal = SettingsProblem::Credential;
    if (key == Key::Bound) refusal = SettingsProblem::MaxGroupEntries;
    if (key == Key::Pipelining) refusal = SettingsProblem::Pipelining;
    if (key == Key::Tls || key == Key::TlsCaFile || key == Key::TlsPin) {
        refusal = SettingsProblem::Tls;
    }
    if (overflow) {
        // The value did not even fit the line buffer.
        Refuse(refusal);
        return;
    }
    const char* valueBegin = equals + 1;
    const char* valueEnd = end;
    Trim(valueBegin, valueEnd);
    if (valueEnd - valueBegin >= 2 && *valueBegin == '"' && valueEnd[-1] == '"') {
        ++valueBegin;
        --valueEnd;
    }
    const size_t valueLength = static_cast<size_t>(valueEnd - valueBegin);
    bool taken = false;
    switch (key) {
        case Key::User:
            taken = TakeValue(valueBegin, valueLength, m_settings.user);
            break;
        case Key::Password:
            taken = TakeValue(valueBegin, valueLength, m_settings.password);
            break;
        case Key::Bound:
            taken = ParseMaxGroupEntries(valueBegin, valueLength, &m_settings.maxGroupEntries);
            break;
        case Key::Pipelining:
            taken = ParsePipelining(valueBegin, valueLength, &m_settings.pipelining);
            break;
        case Key::Tls:
            taken = ParseTlsMode(valueBegin, valueLength, &m_settings.tls.mode);
            break;
        case Key::TlsCaFile:
            taken = ParseTlsCaFile(valueBegin, valueLength, &m_settings.tls);
            break;
        case Key::TlsPin:
            taken = ParseTlsPinSetting(valueBegin, valueLength, &m_settings.tls);
            break;
    }
    if (!taken) Refuse(refusal);
}

bool SettingsIniParser::TakeValue(const char* value, size_t length, char* target) {
    if (length > kMaxCredentialLength) return false;
    if (std::memchr(value, '\r', length) != nullptr) return false;
    if (std::memchr(value, '\0', length) != nullptr) return false;
    std::memcpy(target, value, length);
    target[length] = '\0';
    return true;
}

bool ApplySettingsIni(const char* text, size_t length, LoginSettings& settings) {
    SettingsIniParser parser(settings);
    parser.Feed(text, length);
    return parser.Finish();
}

}  // namespace tov
