/*
 * Formats log events as logfmt text and writes them, with a time in front, to a descriptor.
 * LogEvent gathers the fields and AppendLogValue quotes their values; WriteLog hands the finished
 * text to the caller's sink or to a shared LogOutput on standard error. LogOutput adds the time
 * and the line end. Once it has left descriptor 2, SwitchTo and Reopen keep its descriptor number
 * and change what stands behind it, so a writer that has already loaded the number can still use
 * it.
 */
#include "server/service/server_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace tov::server {
namespace {

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian).
// Computed here because gmtime_r takes the time zone lock on every call.
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    // Counts from 0000-03-01 instead: with years starting in March, the leap day is the last of
    // its year. Day 0 becomes 719468, which is era 4, day 135080 of the era, year 369, day 306 of
    // the year, month index 10: 1970-01-01.
    days += 719468;
    // An era is 400 years, 146097 days. Division truncates towards zero, so negative days are
    // shifted first to round down: -1 gives era -1, not 0.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months from March on repeat a pattern of 153 days in five months; index 0 is March and 11 is
    // February.
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    // January and February belong to the March-based year before, hence the added 1.
    year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// write may take only part of the text or be interrupted by a signal; the loop goes on from the
// first byte not yet taken.
void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a log that cannot be written is not worth stopping for
        done += static_cast<size_t>(n);
    }
}

// O_APPEND puts each write at the file's current end, so the old and the new descriptor can be
// open on one file during a switch without overwriting each other.
int OpenForAppending(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

}  // namespace

std::string LogTimestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const int64_t millis = duration_cast<milliseconds>(when.time_since_epoch()).count();
    int64_t days = millis / 86'400'000;
    int64_t ofDay = millis % 86'400'000;
    // Before 1970 the remainder is negative: -1 ms becomes 86399999 of day -1,
    // 1969-12-31T23:59:59.999Z.
    if (ofDay < 0) {
        ofDay += 86'400'000;
        --days;
    }
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(days, year, month, day);
    char text[40];
    (void)std::snprintf(
        text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ", static_cast<long long>(year),
        month, day, static_cast<unsigned>(ofDay / 3'600'000),
        static_cast<unsigned>(ofDay / 60'000 % 60), static_cast<unsigned>(ofDay / 1000 % 60),
        static_cast<unsigned>(ofDay % 1000));
    return text;
}

LogOutput::~LogOutput() {
    // Descriptor 2 belongs to the process and stays open; another number is this object's own to
    // close.
    if (m_fd.load() != 2) close(m_fd.load());
}

bool LogOutput::OpenFile(const std::string& path, std::string& error) {
    const int fd = OpenForAppending(path);
    if (fd < 0) {
        error = "cannot open log file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (m_fd.load() != 2) close(m_fd.load());
    m_fd = fd;
    m_path = path;
    return true;
}

bool LogOutput::SwitchTo(const std::string& path, std::string& error) {
    // Also covers an empty path while lines already go to standard error, since m_path is empty
    // then.
    if (path == m_path) return true;
    // Standard error itself is never replaced: a file takes its place as
    // the descriptor written to, and back on standard error that
    // descriptor becomes a copy of it.
    const int fd = path.empty() ? 2 : OpenForAppending(path);
    if (fd < 0) {
        error = "cannot open log file " + path + ": " + std::strerror(errno);
        return false;
    }
    // From standard error the new number is simply stored; dup2 onto 2 would redirect everything
    // else the process writes there.
    if (m_fd.load() == 2) {
        m_fd = fd;
    } else {
        const bool replaced = dup2(fd, m_fd.load()) >= 0;
        // Saved because the close below may change errno before the message is built.
        const int dupError = errno;
        // dup2 made a second reference, so the first one is closed, unless it is standard error
        // itself.
        if (fd != 2) close(fd);
        if (!replaced) {
            error = "cannot open log file " + path + ": " + std::strerror(dupError);
            return false;
        }
    }
    m_path = path;
    return true;
}

bool LogOutput::Reopen(std::string& error) {
    if (!WritesToFile()) return true;
    const int fd = OpenForAppending(m_path);
    if (fd < 0) {
        error = "cannot reopen log file " + m_path + ": " + std::strerror(errno);
        return false;
    }
    const bool replaced = dup2(fd, m_fd.load()) >= 0;
    const int dupError = errno;
    close(fd);
    if (!replaced) {
        error = "cannot reopen log file " + m_path + ": " + std::strerror(dupError);
        return false;
    }
    return true;
}

void LogOutput::Write(std::string_view event) const {
    std::string line = "ts=" + LogTimestamp(std::chrono::system_clock::now());
    line.reserve(line.size() + event.size() + 2);
    line += ' ';
    line += event;
    line += '\n';
    WriteAll(m_fd.load(), line);
}

void WriteLog(const LogSink& sink, const std::string& line) {
    if (sink) {
        sink(line);
        return;
    }
    // Built on the first call without a sink, which C++ makes safe among threads, and shared by
    // later ones.
    static const LogOutput standardError;
    standardError.Write(line);
}

namespace {

// In the order of LogLevel, whose values index this table; a new level needs its name at the same
// place.
constexpr const char* kLevelNames[] = {"trace", "debug", "info", "warn", "error"};

// Printable ASCII but the blank, the quote, '=' and the backslash: what a
// bare value may hold.
bool Bare(unsigned char byte) {
    return byte > 0x20 && byte < 0x7F && byte != '"' && byte != '=' && byte != '\\';
}

}  // namespace

const char* LogLevelName(LogLevel level) { return kLevelNames[static_cast<size_t>(level)]; }

bool ParseLogLevel(std::string_view name, LogLevel& level) {
    for (size_t i = 0; i < std::size(kLevelNames); ++i) {
        if (name == kLevelNames[i]) {
            level = static_cast<LogLevel>(i);
            return true;
        }
    }
    return false;
}

void AppendLogValue(std::string& out, std::string_view value) {
    bool bare = !value.empty();
    // The cast matters: where char is signed, a byte such as 0xC3 would otherwise be negative.
    for (const char c : value) bare = bare && Bare(static_cast<unsigned char>(c));
    if (bare) {
        out += value;
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20 || byte >= 0x7F) {
                    out += "\\x";
                    // High half first: byte 0x07 becomes \x07, and 0xC3 becomes \xc3.
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

LogEvent::LogEvent(LogLevel level, std::string_view name) : m_level(level) {
    m_text.reserve(160);
    m_text = "level=";
    m_text += LogLevelName(level);
    Add("event", name);
}

// Only the value is quoted where needed; `key` goes in as it is, so it must be a plain word.
// Returning the event lets calls be chained.
LogEvent& LogEvent::Add(std::string_view key, std::string_view value) {
    if (!m_text.empty()) m_text += ' ';
    m_text += key;
    m_text += '=';
    AppendLogValue(m_text, value);
    return *this;
}

}  // namespace tov::server
