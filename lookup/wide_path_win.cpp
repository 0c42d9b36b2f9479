#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "lookup/wide_path.h"

namespace tov {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// "C:\..." (a drive) or "\\server\..." (a share), but not "\\?\..." or
// "\\.\...", which are already in the form that takes any length.
enum class PathKind { Other, Drive, Share };

PathKind KindOf(const wchar_t* path) {
    if (IsDriveLetter(path[0]) && path[1] == L':' && IsSeparator(path[2])) return PathKind::Drive;
    if (IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] != L'\0' && path[2] != L'?' &&
        path[2] != L'.' && !IsSeparator(path[2])) {
        return PathKind::Share;
    }
    return PathKind::Other;
}

}  // namespace

bool WidePathToUtf8(const wchar_t* path, size_t length, char* text, size_t capacity) {
    if (capacity == 0 || length > 0x7fffffff || capacity > 0x7fffffff) return false;
    if (length == 0) {
        text[0] = '\0';
        return true;
    }
    // With room for the NUL kept back, a path that does not fit fails here
    // instead of coming back cut.
    const int written =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, path, static_cast<int>(length), text,
                            static_cast<int>(capacity - 1), nullptr, nullptr);
    if (written <= 0) return false;
    text[written] = '\0';
    return true;
}

bool Utf8PathToWide(const char* text, wchar_t* path, size_t capacity) {
    constexpr wchar_t kDrivePrefix[] = L"\\\\?\\";
    constexpr wchar_t kSharePrefix[] = L"\\\\?\\UNC";  // takes the place of the leading "\"
    constexpr size_t kPrefixRoom = sizeof kSharePrefix / sizeof kSharePrefix[0];
    if (capacity <= kPrefixRoom || capacity > 0x7fffffff) return false;
    // Converted behind the room for a prefix, with the NUL included.
    wchar_t* converted = path + kPrefixRoom;
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, converted,
                                           static_cast<int>(capacity - kPrefixRoom));
    if (length <= 0) return false;
    const size_t characters = static_cast<size_t>(length) - 1;
    const PathKind kind = KindOf(converted);
    const wchar_t* prefix = nullptr;
    wchar_t* rest = converted;
    if (characters >= MAX_PATH && kind == PathKind::Drive) prefix = kDrivePrefix;
    if (characters >= MAX_PATH && kind == PathKind::Share) {
        prefix = kSharePrefix;
        rest = converted + 1;  // "\\server\share" becomes "\\?\UNC\server\share"
    }
    if (prefix == nullptr) {
        std::wmemmove(path, converted, static_cast<size_t>(length));
        return true;
    }
    const size_t prefixLength = std::wcslen(prefix);
    const size_t restLength = static_cast<size_t>(length) - static_cast<size_t>(rest - converted);
    // The prefixed form takes every character as it is: '/' is no separator there.
    for (size_t i = 0; i < restLength; ++i) {
        if (rest[i] == L'/') rest[i] = L'\\';
    }
    std::wmemmove(path + prefixLength, rest, restLength);
    std::copy(prefix, prefix + prefixLength, path);  // the text after it is already there
    return true;
}

}  // namespace tov
