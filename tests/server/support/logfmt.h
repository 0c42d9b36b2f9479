// A strict reader of the server's log lines, so that the tests check every
// line they capture the way a log collector would read it: logfmt pairs
// (key=value, a value bare or quoted with \" \\ \n \r \t \xHH escapes),
// one space between pairs, then level= and event= with known values.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tov::test {

struct LogfmtLine {
    std::vector<std::pair<std::string, std::string>> pairs;

    bool Has(const std::string& key) const {
        for (const auto& pair : pairs) {
            if (pair.first == key) return true;
        }
        return false;
    }
    // The value of `key`, empty when the line has none.
    std::string Get(const std::string& key) const {
        for (const auto& pair : pairs) {
            if (pair.first == key) return pair.second;
        }
        return {};
    }
};

namespace logfmt_detail {

inline bool KeyByte(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

inline bool BareByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F && c != '"' && c != '=' && c != '\\';
}

inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted value at text[at] == '"'; false (with why) when it is not one.
inline bool ReadQuoted(std::string_view text, size_t& at, std::string& value, std::string& why) {
    ++at;
    while (at < text.size() && text[at] != '"') {
        const char c = text[at];
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            why = "a raw control or non-ASCII byte within quotes";
            return false;
        }
        if (c != '\\') {
            value += c;
            ++at;
            continue;
        }
        if (at + 1 >= text.size()) break;
        const char escape = text[at + 1];
        at += 2;
        switch (escape) {
            case '"':
            case '\\':
                value += escape;
                break;
            case 'n':
                value += '\n';
                break;
            case 'r':
                value += '\r';
                break;
            case 't':
                value += '\t';
                break;
            case 'x': {
                const int high = at + 1 < text.size() ? HexDigit(text[at]) : -1;
                const int low = at + 1 < text.size() ? HexDigit(text[at + 1]) : -1;
                if (high < 0 || low < 0) {
                    why = "a bad \\x escape";
                    return false;
                }
                value += static_cast<char>(high * 16 + low);
                at += 2;
                break;
            }
            default:
                why = std::string("an unknown escape \\") + escape;
                return false;
        }
    }
    if (at >= text.size()) {
        why = "an unterminated quote";
        return false;
    }
    ++at;
    return true;
}

}  // namespace logfmt_detail

// False, with the reason in `why`, when `text` is not one logfmt line.
inline bool ParseLogfmt(std::string_view text, LogfmtLine& line, std::string& why) {
    using namespace logfmt_detail;  // NOLINT(google-build-using-namespace)
    line.pairs.clear();
    size_t at = 0;
    if (text.empty()) {
        why = "an empty line";
        return false;
    }
    while (at < text.size()) {
        if (!line.pairs.empty()) {
            if (text[at] != ' ') {
                why = "no blank between pairs at byte " + std::to_string(at);
                return false;
            }
            ++at;
        }
        const size_t keyBegins = at;
        while (at < text.size() && KeyByte(text[at])) ++at;
        if (at == keyBegins || at >= text.size() || text[at] != '=') {
            why = "no key=value at byte " + std::to_string(keyBegins);
            return false;
        }
        std::string key(text.substr(keyBegins, at - keyBegins));
        ++at;
        std::string value;
        if (at < text.size() && text[at] == '"') {
            if (!ReadQuoted(text, at, value, why)) return false;
        } else {
            const size_t valueBegins = at;
            while (at < text.size() && BareByte(text[at])) ++at;
            if (at == valueBegins) {
                why = "an empty bare value for " + key;
                return false;
            }
            value = std::string(text.substr(valueBegins, at - valueBegins));
        }
        line.pairs.emplace_back(std::move(key), std::move(value));
    }
    return true;
}

// Checks one line the server logged (a file's line with its ts= first, or
// a sink's without it) and returns what it holds; a fault fails the test.
inline LogfmtLine CheckedLogLine(const std::string& text, bool withTimestamp) {
    LogfmtLine line;
    std::string why;
    if (!ParseLogfmt(text, line, why)) {
        ADD_FAILURE() << "not a logfmt line (" << why << "): " << text;
        return line;
    }
    size_t next = 0;
    if (withTimestamp) {
        EXPECT_EQ(line.pairs[0].first, "ts") << text;
        next = 1;
    }
    static const char* const kLevels[] = {"trace", "debug", "info", "warn", "error"};
    bool knownLevel = false;
    if (line.pairs.size() > next + 1 && line.pairs[next].first == "level" &&
        line.pairs[next + 1].first == "event") {
        for (const char* level : kLevels)
            knownLevel = knownLevel || line.pairs[next].second == level;
    }
    EXPECT_TRUE(knownLevel) << "no level= and event= at its start: " << text;
    return line;
}

// Every line of a log file's text, checked.
inline std::vector<LogfmtLine> CheckedLogFile(const std::string& text) {
    std::vector<LogfmtLine> lines;
    size_t begins = 0;
    while (begins < text.size()) {
        const size_t ends = text.find('\n', begins);
        if (ends == std::string::npos) {
            ADD_FAILURE() << "a log line without its line end: " << text.substr(begins);
            break;
        }
        lines.push_back(CheckedLogLine(text.substr(begins, ends - begins), true));
        begins = ends + 1;
    }
    return lines;
}

}  // namespace tov::test
