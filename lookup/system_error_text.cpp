// The platform's own words for a socket error number.
#include <cstring>

#include "lookup/failure_reason.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tov {

const char* SystemErrorText(int error, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return "";
    buffer[0] = '\0';
#ifdef _WIN32
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, buffer, static_cast<DWORD>(size), nullptr);
    size_t end = length < size ? length : size - 1;
    buffer[end] = '\0';
    // The system's text ends with CR LF and often a full stop.
    while (end > 0 && (buffer[end - 1] == '\r' || buffer[end - 1] == '\n' ||
                       buffer[end - 1] == ' ' || buffer[end - 1] == '.')) {
        buffer[--end] = '\0';
    }
    if (end == 0) TextBuilder(buffer, size).Add("error ").Add(error);
    return buffer;
#else
    // The GNU strerror_r may return its own static text instead of filling buffer.
    const char* text = strerror_r(error, buffer, size);
    return text != nullptr ? text : buffer;
#endif
}

}  // namespace tov
