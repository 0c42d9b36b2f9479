// The library's only log: every complete FTP reply line received. On Windows
// it goes to OutputDebugStringA, as received; on POSIX to standard error,
// and only when TOV_DEBUG is set to a non-empty value other than "0", with
// control bytes escaped so that a server cannot drive the terminal. Lines
// sent are never written, so the password never is.
#pragma once

#include <cstddef>

namespace tov {

class DebugOutput {
public:
    // Decides once whether lines are written: each session (one exported
    // call) reads TOV_DEBUG when it is made, never once per line.
    DebugOutput();

    void WriteLine(const char* line) const;

private:
    bool m_enabled;
};

// Writes line into out (capacity bytes, zero-terminated) with every control
// byte but the final CR LF or LF, and DEL, written as "\xHH". Returns the
// length written; a line that does not fit is cut at a whole escape.
size_t EscapeControlBytes(const char* line, char* out, size_t capacity);

}  // namespace tov
