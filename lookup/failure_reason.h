// Why a call failed, as a host sees it: the TOV_FAILURE_... reason of a
// failure the session reported, and a short text for it. Shared by the
// exports and tovftp, so that both always name the same reason.
#pragma once

#include <cstddef>

#include "session/session_observer.h"

namespace tov {

// The TOV_FAILURE_... reason of a failure the session reported.
int ClassifyFailure(const SessionFailure& failure);

// "login refused" for TOV_FAILURE_LOGIN_REFUSED, and so on.
const char* FailureReasonName(int reason);

// Appends text to a fixed buffer, cutting it to fit; the buffer always
// ends with a NUL. Nothing is allocated.
class TextBuilder {
public:
    TextBuilder(char* buffer, size_t size);
    TextBuilder& Add(const char* text);
    TextBuilder& Add(long long number);
    // Server text: control bytes and bytes past ASCII as \xHH, the line's
    // CR LF dropped.
    TextBuilder& AddEscaped(const char* text);

private:
    void Put(char c);
    char* m_buffer;
    size_t m_size;
    size_t m_length = 0;
};

// Describes a captured failure for the server at server:port: what failed,
// the server's reply (escaped) and the system's error text where there is
// one. `reply` is the refused reply's last line or empty.
void DescribeFailure(const SessionFailure& failure, const char* reply, const char* server, int port,
                     TextBuilder& text);

// The platform's text for a socket error number, in buffer.
const char* SystemErrorText(int error, char* buffer, size_t size);

}  // namespace tov
