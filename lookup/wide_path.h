// Windows paths between the library's 8-bit text and the wide-character
// file functions. Inside the library a path is UTF-8, so a folder named in
// any script survives: the ANSI functions would turn every character outside
// the ANSI code page into '?', and with it the path into one that does not
// exist.
#pragma once

#include <cstddef>

namespace tov {

// Room for a path of up to 4095 UTF-16 units and the long-path prefix. Any
// longer path cannot fit the library's 4096-byte path buffers anyway, as
// every UTF-16 unit takes at least one byte of UTF-8.
inline constexpr size_t kWidePathCapacity = 4096 + 8;

// The UTF-8 text of the `length` wide characters of path, NUL-terminated.
// False when it does not fit or path holds an unpaired surrogate.
bool WidePathToUtf8(const wchar_t* path, size_t length, char* text, size_t capacity);

// The wide form of the UTF-8 path, ready for CreateFileW: a path of MAX_PATH
// characters or more that starts with a drive or a server name gets the
// "\\?\" prefix (and its '/' become '\'), so it is opened whole where the
// plain form would fail; such a path must be a full one, as the module's is,
// since the prefixed form resolves no "." or "..". False when it is not
// valid UTF-8 or does not fit.
bool Utf8PathToWide(const char* text, wchar_t* path, size_t capacity);

}  // namespace tov
