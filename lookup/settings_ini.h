// A streaming parser for the settings file: fed in pieces of any size, it
// keeps one line at a time in a fixed buffer and picks out LoginUser,
// LoginPassword, MaxGroupEntries, Pipelining, Tls, TlsCaFile and TlsPin of
// section [Settings].
#pragma once

#include <cstddef>

#include "lookup/login_settings.h"

namespace tov {

class SettingsIniParser {
public:
    explicit SettingsIniParser(LoginSettings& settings) : m_settings(settings) {}
    // The line buffer may hold the password line.
    ~SettingsIniParser();
    SettingsIniParser(const SettingsIniParser&) = delete;
    SettingsIniParser& operator=(const SettingsIniParser&) = delete;

    void Feed(const char* data, size_t length);
    // Ends the last line. False when a value found was refused.
    bool Finish();
    // Why a value was refused, once Finish has run.
    SettingsProblem Problem() const { return m_problem; }
    // Whether the section [Settings] named each key.
    bool UserSeen() const { return m_userSeen; }
    bool PasswordSeen() const { return m_passwordSeen; }
    bool BoundSeen() const { return m_boundSeen; }
    bool PipeliningSeen() const { return m_pipeliningSeen; }
    bool TlsSeen() const { return m_tlsSeen; }

private:
    void EndLine();
    void Refuse(SettingsProblem problem);
    bool TakeValue(const char* value, size_t length, char* target);

    // Longer than any line that can carry an acceptable value.
    static constexpr size_t kLineCapacity = 2048;

    LoginSettings& m_settings;
    char m_line[kLineCapacity] = {};
    size_t m_length = 0;
    bool m_lineOverflow = false;
    bool m_firstLine = true;
    bool m_inSettings = false;
    bool m_userSeen = false;
    bool m_passwordSeen = false;
    bool m_boundSeen = false;
    bool m_pipeliningSeen = false;
    bool m_tlsSeen = false;
    bool m_tlsCaFileSeen = false;
    bool m_tlsPinSeen = false;
    SettingsProblem m_problem = SettingsProblem::None;
};

}  // namespace tov
