/*
 * Turns the bytes of an INI-style text into login settings, piece by piece, and the pieces may be
 * cut anywhere. The first bytes are held back until they settle the encoding; after that each
 * character goes as one byte into a fixed line buffer, and each line end has the gathered line
 * judged. Finish must follow the last Feed, since it deals with bytes still held back and with a
 * last line that has no line end. A fault of the file stops all further parsing, while a bad value
 * is only noted. Values are stored as their lines end, so those taken before a fault stay stored.
 */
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

// Control characters other than the tab and the line ends: a file holding
// them is not text (UTF-16 without its byte order mark, for instance, shows
// as NUL bytes).
bool IsTextByte(unsigned char c) { return c >= 0x20 || c == '\t'; }

}  // namespace

// EndLine resets only the length, so the buffer can still hold the text of a password line.
SettingsIniParser::~SettingsIniParser() { SecureWipe(m_line, sizeof m_line); }

// A fault of the file outranks a refused value, even one met on an earlier line.
SettingsProblem SettingsIniParser::Problem() const {
    return m_fileProblem.fault != SettingsFileFault::None ? SettingsProblem::File : m_problem;
}

void SettingsIniParser::Refuse(SettingsProblem problem) {
    m_problem = FirstProblem(m_problem, problem);
}

void SettingsIniParser::RefuseFile(SettingsFileFault fault) {
    // The first fault found names the file's problem.
    if (m_fileProblem.fault != SettingsFileFault::None) return;
    m_fileProblem.fault = fault;
    m_fileProblem.line = m_lineNumber + 1;
}

void SettingsIniParser::Feed(const char* data, size_t length) {
    size_t used = 0;
    while (m_encoding == Encoding::Unknown && used < length) {
        // One byte at a time, so a mark split between two calls is still recognised.
        // DetectEncoding itself feeds on what was held back, and only the bytes after that go
        // straight through below.
        m_mark[m_markLength++] = static_cast<unsigned char>(data[used++]);
        DetectEncoding(false);
    }
    FeedDecoded(data + used, length - used);
}

// Decides the encoding from the first bytes, once enough of them are in
// (or, with `final`, once the file has ended), and feeds on the bytes that
// followed the byte order mark.
void SettingsIniParser::DetectEncoding(bool final) {
    const auto startsWith = [this](const char* mark, size_t size) {
        return m_markLength >= size && std::memcmp(m_mark, mark, size) == 0;
    };
    size_t skip = 0;
    if (startsWith("\xFF\xFE", 2)) {
        m_encoding = Encoding::Utf16LE;
        skip = 2;
    } else if (startsWith("\xFE\xFF", 2)) {
        m_encoding = Encoding::Utf16BE;
        skip = 2;
    } else if (startsWith("\xEF\xBB\xBF", 3)) {
        m_encoding = Encoding::Bytes;
        skip = 3;
    } else if (m_markLength == kMarkSize || final ||
               (m_markLength >= 1 && m_mark[0] != 0xFF && m_mark[0] != 0xFE && m_mark[0] != 0xEF) ||
               (m_markLength >= 2 && m_mark[0] == 0xEF && m_mark[1] != 0xBB)) {
        // No mark is possible any more. An ordinary first letter settles this at once, EF 41 at
        // its second byte, and a file that ends early through final.
        m_encoding = Encoding::Bytes;
    } else {
        return;  // more bytes decide
    }
    // A recognised mark leaves 0 here, because detection runs after every byte. Only the bytes of
    // a file without a mark are passed on as text, such as both bytes of EF 41.
    const size_t rest = m_markLength - skip;
    unsigned char copy[kMarkSize];
    std::memcpy(copy, m_mark + skip, rest);
    m_markLength = 0;
    FeedDecoded(reinterpret_cast<const char*>(copy), rest);
}

void SettingsIniParser::FeedDecoded(const char* data, size_t length) {
    if (m_encoding == Encoding::Bytes) {
        for (size_t i = 0; i < length; ++i) PutByte(static_cast<unsigned char>(data[i]));
        return;
    }
    // Two bytes make one UTF-16 unit, and the first may have come with an earlier call. The bytes
    // 41 00 in little-endian order give low 41 and high 00, so 'A' goes on as one byte; big-endian
    // order sends 00 41 for the same letter.
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (!m_haveHalfUnit) {
            m_halfUnit = byte;
            m_haveHalfUnit = true;
            continue;
        }
        m_haveHalfUnit = false;
        const unsigned char high = m_encoding == Encoding::Utf16LE ? byte : m_halfUnit;
        const unsigned char low = m_encoding == Encoding::Utf16LE ? m_halfUnit : byte;
        // A character beyond 8 bits has no byte to stand for it.
        if (high != 0) {
            RefuseFile(SettingsFileFault::WideCharacter);
            continue;
        }
        PutByte(low);
    }
}

void SettingsIniParser::PutByte(unsigned char c) {
    if (m_fileProblem.fault != SettingsFileFault::None) return;  // refused already
    if (c == '\n' || c == '\r') {
        // LF, CR LF and CR alone each end one line.
        const bool secondOfPair = c == '\n' && m_afterCarriageReturn;
        // Set only after secondOfPair has read the old value. CR LF LF thus ends two lines: CR
        // ends the first, its LF is swallowed and clears the flag, and the last LF ends the
        // second.
        m_afterCarriageReturn = c == '\r';
        if (!secondOfPair) EndLine();
        return;
    }
    m_afterCarriageReturn = false;
    if (!IsTextByte(c)) {
        RefuseFile(SettingsFileFault::NotText);
        return;
    }
    if (m_length < kLineCapacity) {
        m_line[m_length++] = static_cast<char>(c);
    } else {
        // The excess is dropped but not refused yet: a comment or a foreign key may be of any
        // length, so EndLine and KeyLine decide whether the cut matters.
        m_lineOverflow = true;
    }
}

bool SettingsIniParser::Finish() {
    if (m_encoding == Encoding::Unknown) DetectEncoding(true);
    if (m_haveHalfUnit) RefuseFile(SettingsFileFault::NotText);  // half a character
    if (m_length > 0 || m_lineOverflow) EndLine();
    // Keys without any [Settings] section are a fault, while an empty file or one of comments
    // alone passes. The fault is set directly because RefuseFile would name the line after the
    // last one, not that of the first key.
    if (m_firstKeyLine != 0 && !m_settingsSectionSeen &&
        m_fileProblem.fault == SettingsFileFault::None) {
        m_fileProblem = {SettingsFileFault::NoSettingsSection, m_firstKeyLine};
    }
    return Problem() == SettingsProblem::None;
}

void SettingsIniParser::EndLine() {
    const char* begin = m_line;
    const char* end = m_line + m_length;
    const bool overflow = m_lineOverflow;
    // Reset before any return, so the next line starts empty whatever becomes of this one. The
    // bytes stay in place, and begin and end still point at them.
    m_length = 0;
    m_lineOverflow = false;
    if (m_fileProblem.fault != SettingsFileFault::None) return;
    ++m_lineNumber;

    Trim(begin, end);
    if (begin == end || *begin == ';' || *begin == '#') return;

    if (*begin == '[') {
        const char* close = static_cast<const char*>(std::memchr(begin, ']', end - begin));
        // Any new section ends the current one. [Settings] may come back later and its keys count
        // again.
        m_inSettings = false;
        if (close == nullptr) {
            --m_lineNumber;
            RefuseFile(overflow ? SettingsFileFault::LineTooLong : SettingsFileFault::BadLine);
            return;
        }
        // Text after the bracket is ignored, and case and inner blanks do not matter: "[ settings
        // ] x" opens the section.
        const char* nameBegin = begin + 1;
        const char* nameEnd = close;
        Trim(nameBegin, nameEnd);
        m_inSettings = EqualsIgnoringCase(nameBegin, nameEnd - nameBegin, "Settings");
        m_settingsSectionSeen = m_settingsSectionSeen || m_inSettings;
        return;
    }
    // The first '=' divides the line, so a value may itself contain '='.
    const char* equals = static_cast<const char*>(std::memchr(begin, '=', end - begin));
    const char* keyEnd = equals;
    if (equals != nullptr) Trim(begin, keyEnd);
    if (equals == nullptr || keyEnd == begin) {
        // Neither section, key, comment nor blank: a line of some other
        // format, and the rest of the file cannot be trusted either.
        --m_lineNumber;
        RefuseFile(overflow ? SettingsFileFault::LineTooLong : SettingsFileFault::BadLine);
        return;
    }
    // Keys of other sections count too; 0 means none yet, as lines are numbered from 1.
    if (m_firstKeyLine == 0) m_firstKeyLine = m_lineNumber;
    if (m_inSettings) KeyLine(begin, end, equals, overflow);
}

// The first occurrence of a key decides. Its flag is set before the value is looked at, so a
// repeated key falls through to the last branch and is ignored, even when the first value was
// refused.
void SettingsIniParser::KeyLine(const char* begin, const char* end, const char* equals,
                                bool overflow) {
    const char* keyEnd = equals;
    Trim(begin, keyEnd);
    const size_t keyLength = static_cast<size_t>(keyEnd - begin);

    enum class Key { User, Password, Bound, Pipelining, CallTimeout, Tls, TlsCaFile, TlsPin } key;
    // Stands for both the user and the password; the other keys replace it with their own.
    SettingsProblem refusal = SettingsProblem::Credential;
    if (!m_userSeen && EqualsIgnoringCase(begin, keyLength, "LoginUser")) {
        m_userSeen = true;
        key = Key::User;
    } else if (!m_passwordSeen && EqualsIgnoringCase(begin, keyLength, "LoginPassword")) {
        m_passwordSeen = true;
        key = Key::Password;
    } else if (!m_boundSeen && EqualsIgnoringCase(begin, keyLength, "MaxGroupEntries")) {
        m_boundSeen = true;
        key = Key::Bound;
        refusal = SettingsProblem::MaxGroupEntries;
    } else if (!m_pipeliningSeen && EqualsIgnoringCase(begin, keyLength, "Pipelining")) {
        m_pipeliningSeen = true;
        key = Key::Pipelining;
        refusal = SettingsProblem::Pipelining;
    } else if (!m_callTimeoutSeen && EqualsIgnoringCase(begin, keyLength, "CallTimeout")) {
        m_callTimeoutSeen = true;
        key = Key::CallTimeout;
        refusal = SettingsProblem::CallTimeout;
    } else if (!m_tlsSeen && EqualsIgnoringCase(begin, keyLength, "Tls")) {
        m_tlsSeen = true;
        key = Key::Tls;
        refusal = SettingsProblem::Tls;
    } else if (!m_tlsCaFileSeen && EqualsIgnoringCase(begin, keyLength, "TlsCaFile")) {
        m_tlsCaFileSeen = true;
        key = Key::TlsCaFile;
        refusal = SettingsProblem::Tls;
    } else if (!m_tlsPinSeen && EqualsIgnoringCase(begin, keyLength, "TlsPin")) {
        m_tlsPinSeen = true;
        key = Key::TlsPin;
        refusal = SettingsProblem::Tls;
    } else {
        return;  // other keys are not the library's
    }
    if (overflow) {
        // The value did not even fit the line buffer.
        Refuse(refusal);
        return;
    }
    // The value runs to the end of the line, so a ';' after it is part of the value and starts no
    // comment.
    const char* valueBegin = equals + 1;
    const char* valueEnd = end;
    Trim(valueBegin, valueEnd);
    // One pair of quotes is removed after trimming, which lets a value keep blanks at its ends: "
    // a " in quotes gives 3 characters. The length check keeps a lone quote from serving as both
    // ends.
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
        case Key::CallTimeout:
            taken = ParseCallTimeout(valueBegin, valueLength, &m_settings.callTimeoutSeconds);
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

// The target needs room for kMaxCredentialLength characters and the NUL. A longer value is refused
// whole, never cut, and leaves the target as it was; an empty one is taken as empty text.
bool SettingsIniParser::TakeValue(const char* value, size_t length, char* target) {
    if (length > kMaxCredentialLength) return false;
    std::memcpy(target, value, length);
    target[length] = '\0';
    return true;
}

// Parses a text that is already whole in memory. On false, settings may already hold values from
// the lines before the problem and, after a mere bad value, from those behind it.
bool ApplySettingsIni(const char* text, size_t length, LoginSettings& settings) {
    SettingsIniParser parser(settings);
    parser.Feed(text, length);
    return parser.Finish();
}

}  // namespace tov
