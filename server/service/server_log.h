// The server's log: one event per line in logfmt (key=value pairs, a value
// quoted and escaped when it holds blanks, quotes, '=', backslashes or
// bytes outside printable ASCII), each line starting with ts= (RFC 3339 in
// UTC), then level= and event=. Lines go to standard error, to a file
// (reopened under its name for log rotation), or to a sink of the caller's.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tov::server {

// Takes each log line (without its ts= field) instead of standard error.
using LogSink = std::function<void(const std::string& line)>;

// "2026-01-02T03:04:05.678Z": the time in UTC, to the millisecond.
std::string LogTimestamp(std::chrono::system_clock::time_point when);

// Where log lines go: standard error until a file is opened. Write may be
// called from any thread; each line is one write, so lines never mix.
class LogOutput {
public:
    LogOutput() = default;
    ~LogOutput();
    LogOutput(const LogOutput&) = delete;
    LogOutput& operator=(const LogOutput&) = delete;

    // Appends to `path` (created when missing); false with a message.
    bool OpenFile(const std::string& path, std::string& error);
    // Opens the file again under its name, as after a rotation moved it
    // away. The old file stays in use when the new one cannot be opened.
    // True (doing nothing) when lines go to standard error.
    bool Reopen(std::string& error);
    bool WritesToFile() const { return !m_path.empty(); }
    // Lines go to `path` from now on (standard error when it is empty), as
    // a reload asks; the lines of other threads are never lost or mixed. On
    // failure (a message in `error`) lines go where they went.
    bool SwitchTo(const std::string& path, std::string& error);
    const std::string& Path() const { return m_path; }
    // One line: ts= and the time, a space, the event's text and a line end.
    void Write(std::string_view event) const;

private:
    std::string m_path;
    // The descriptor stays the same across a reopen: the new file is put
    // in its place with dup2, so writers need no lock.
    std::atomic<int> m_fd{2};
};

// The line to `sink`, or to standard error when it is empty.
void WriteLog(const LogSink& sink, const std::string& line);

// How much is logged, least first: trace adds every command of a session,
// debug every exchange and every session's end; info holds what an operator
// always wants (start, stop, reloads, drops), warn and error what needs a
// look (failed logins, refusals, outages).
enum class LogLevel { Trace, Debug, Info, Warn, Error };
const char* LogLevelName(LogLevel level);
// False when `name` is none of the names above.
bool ParseLogLevel(std::string_view name, LogLevel& level);

// Appends `value` as logfmt does: bare when it is a plain word, else within
// double quotes with \\, \", \n, \r, \t and \xNN for every other byte
// outside printable ASCII (so a value never spans lines, and no byte of it
// reaches a terminal as a control). An empty value is "".
void AppendLogValue(std::string& out, std::string_view value);

// One event, built field by field: "level=info event=serving records=3".
class LogEvent {
public:
    LogEvent(LogLevel level, std::string_view name);

    LogEvent& Add(std::string_view key, std::string_view value);
    LogEvent& Add(std::string_view key, const char* value) {
        return Add(key, std::string_view(value));
    }
    LogEvent& Add(std::string_view key, const std::string& value) {
        return Add(key, std::string_view(value));
    }
    template <typename Number, std::enable_if_t<std::is_arithmetic_v<Number>, int> = 0>
    LogEvent& Add(std::string_view key, Number value) {
        if constexpr (std::is_same_v<Number, bool>) {
            return Add(key, std::string_view(value ? "true" : "false"));
        } else {
            return Add(key, std::string_view(std::to_string(value)));
        }
    }

    LogLevel Level() const { return m_level; }
    const std::string& Text() const { return m_text; }

private:
    LogLevel m_level;
    std::string m_text;
};

}  // namespace tov::server
