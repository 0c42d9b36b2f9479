// The server's log. Every line starts with an RFC 3339 UTC timestamp and
// goes to standard error, to a file (reopened under its name for log
// rotation), or to a sink of the caller's.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tov::server {

// Takes each log line instead of standard error.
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
    // One line: the timestamp, a space, the message and a line end.
    void Write(std::string_view message) const;

private:
    std::string m_path;
    // The descriptor stays the same across a reopen: the new file is put
    // in its place with dup2, so writers need no lock.
    std::atomic<int> m_fd{2};
};

// The line to `sink`, or to standard error when it is empty.
void WriteLog(const LogSink& sink, const std::string& line);

// How text a client chose goes into a log line.
enum class LogTextForm {
    Token,   // one word: no spaces, no control bytes, no quotes, at most 64 bytes; "-" when empty
    Quoted,  // within quotes: bytes outside printable ASCII only are replaced
};
// The text with every byte that does not fit `form` replaced by '?'.
std::string LogText(std::string_view text, LogTextForm form);
inline std::string LogToken(std::string_view text) { return LogText(text, LogTextForm::Token); }

}  // namespace tov::server
