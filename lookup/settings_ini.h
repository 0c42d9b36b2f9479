// A streaming parser for the settings file: fed in pieces of any size, it
// keeps one line at a time in a fixed buffer and picks out LoginUser,
// LoginPassword, MaxGroupEntries, Pipelining, CallTimeout, Tls, TlsCaFile and
// TlsPin of section [Settings].
//
// It reads what the Windows profile functions read: lines ended by LF, CR LF
// or CR alone; 8-bit text, with or without a UTF-8 byte order mark; UTF-16LE
// and UTF-16BE text with its byte order mark, each character of which must
// fit in 8 bits. Whatever it cannot read for certain refuses the whole file
// (SettingsFileFault), so that no value is ever taken from a file that was
// misread.
#pragma once

#include <cstddef>
#include <cstdint>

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
    // Ends the last line. False when a value found, or the file, was refused.
    bool Finish();
    // Why a value was refused, once Finish has run (File for a file fault).
    SettingsProblem Problem() const;
    // Why the file as a whole was refused, and on which line (from 1).
    SettingsFileProblem FileProblem() const { return m_fileProblem; }
    // Whether the section [Settings] named each key.
    bool UserSeen() const { return m_userSeen; }
    bool PasswordSeen() const { return m_passwordSeen; }
    bool BoundSeen() const { return m_boundSeen; }
    bool PipeliningSeen() const { return m_pipeliningSeen; }
    bool TlsSeen() const { return m_tlsSeen; }
    bool CallTimeoutSeen() const { return m_callTimeoutSeen; }

private:
    enum class Encoding { Unknown, Bytes, Utf16LE, Utf16BE };

    void DetectEncoding(bool final);
    void FeedDecoded(const char* data, size_t length);
    void PutByte(unsigned char c);
    void EndLine();
    void KeyLine(const char* begin, const char* end, const char* equals, bool overflow);
    void Refuse(SettingsProblem problem);
    void RefuseFile(SettingsFileFault fault);
    bool TakeValue(const char* value, size_t length, char* target);

    // Longer than any line that can carry an acceptable value.
    static constexpr size_t kLineCapacity = 2048;
    // Enough to tell each byte order mark.
    static constexpr size_t kMarkSize = 3;

    LoginSettings& m_settings;
    char m_line[kLineCapacity] = {};
    size_t m_length = 0;
    bool m_lineOverflow = false;
    uint32_t m_lineNumber = 0;
    bool m_afterCarriageReturn = false;

    Encoding m_encoding = Encoding::Unknown;
    unsigned char m_mark[kMarkSize] = {};
    size_t m_markLength = 0;
    // UTF-16: the first byte of a character whose second has not come yet.
    unsigned char m_halfUnit = 0;
    bool m_haveHalfUnit = false;

    bool m_inSettings = false;
    bool m_settingsSectionSeen = false;
    uint32_t m_firstKeyLine = 0;  // 0: no key line yet
    bool m_userSeen = false;
    bool m_passwordSeen = false;
    bool m_boundSeen = false;
    bool m_pipeliningSeen = false;
    bool m_tlsSeen = false;
    bool m_tlsCaFileSeen = false;
    bool m_tlsPinSeen = false;
    bool m_callTimeoutSeen = false;
    SettingsProblem m_problem = SettingsProblem::None;
    SettingsFileProblem m_fileProblem{};
};

}  // namespace tov
