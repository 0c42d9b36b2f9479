// Cuts the bytes of a control connection into command lines. A line ends
// with LF (a CR before it is dropped). A line longer than the limit is
// reported once and then skipped up to its LF, so no client can make the
// buffer grow without bound. Pure: fed by the socket code, tested directly.
#pragma once

#include <cstddef>
#include <string>

namespace tov::server {

// Longest command line accepted; a RETR line with its request is 853 bytes.
inline constexpr size_t kMaxCommandLine = 2048;

class LineBuffer {
public:
    enum class Event { None, Line, Overlong };

    explicit LineBuffer(size_t maxLineLength) : m_max(maxLineLength) {}

    void Append(const char* data, size_t length);
    // The next complete line (Line), a line that went past the limit
    // (Overlong, once per such line), or None until more bytes arrive.
    Event Next(std::string& line);
    // Bytes received and not yet taken as a line (or skipped).
    bool HasPending() const { return !m_pending.empty(); }

private:
    size_t m_max;
    std::string m_pending;
    size_t m_scanned = 0;
    bool m_skipping = false;
};

}  // namespace tov::server
