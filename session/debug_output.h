// The library's only log: every complete FTP reply line received. On Windows
// it goes to OutputDebugStringA; on POSIX to standard error, and only when
// TOV_DEBUG is set to a non-empty value other than "0". Lines sent are never
// written, so the password never is.
#pragma once

namespace tov {

void WriteDebugLine(const char* line);

}  // namespace tov
