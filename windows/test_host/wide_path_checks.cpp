// The library's conversions between UTF-8 paths and the wide paths that the
// Windows file functions take, checked case by case:
//   DllTovFtpCtrlPathChecks
// Ends with "N passed, N failed"; the exit status is 0 only when nothing
// failed.
#include <windows.h>

#include <cstdio>
#include <string>

#include "lookup/wide_path.h"
#include "test_host/host_checks.h"

namespace {

struct ToWideCase {
    const char* what;
    std::string utf8;
    bool ok;
    std::wstring wide;  // when ok
};

// 300 characters after the start take the path past MAX_PATH, 260. Long and LongUtf8 must add the
// same number, or the expected text would not match.
std::wstring Long(const wchar_t* start) { return start + std::wstring(300, L'a'); }
std::string LongUtf8(const char* start) { return start + std::string(300, 'a'); }

void CheckToWide() {
    const ToWideCase cases[] = {
        {"a short path stays as it is", "C:\\Program Files\\x.ini", true,
         L"C:\\Program Files\\x.ini"},
        {"a folder named in Cyrillic",
         "C:\\\xd0\x9f\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80\\x.ini", true,
         L"C:\\\u041f\u0440\u0438\u043c\u0435\u0440\\x.ini"},
        {"a long drive path gets the prefix", LongUtf8("C:\\"), true, Long(L"\\\\?\\C:\\")},
        {"its '/' become '\\'", LongUtf8("C:/dir/"), true, Long(L"\\\\?\\C:\\dir\\")},
        {"a long share path gets the share prefix", LongUtf8("\\\\server\\share\\"), true,
         Long(L"\\\\?\\UNC\\server\\share\\")},
        {"a prefixed path stays as it is", LongUtf8("\\\\?\\C:\\"), true, Long(L"\\\\?\\C:\\")},
        {"a long relative path stays as it is", LongUtf8("dir\\"), true, Long(L"dir\\")},
        {"text that is not UTF-8 is refused", "C:\\\xcf\xf0\xe8\\x.ini", false, L""},
        {"a path longer than the buffer is refused", std::string(tov::kWidePathCapacity, 'a'),
         false, L""},
    };
    for (const ToWideCase& c : cases) {
        std::printf("UTF-8 to wide: %s\n", c.what);
        // The last case has kWidePathCapacity characters, so it misses fitting by the terminating
        // zero alone.
        wchar_t wide[tov::kWidePathCapacity];
        const bool ok = tov::Utf8PathToWide(c.utf8.c_str(), wide, tov::kWidePathCapacity);
        // The text is compared only when the conversion was expected to succeed and did; after a
        // refusal the buffer's content is not read.
        if (host::CheckNumber(ok, c.ok, __FILE__, __LINE__, c.what) && ok) {
            host::Check(c.wide == wide, __FILE__, __LINE__, c.what);
        }
    }
}

void CheckToUtf8() {
    std::printf("wide to UTF-8\n");
    const wchar_t cyrillic[] = L"C:\\\u041f\u0440\u0438\u043c\u0435\u0440";
    char text[64];
    // 9 counts the characters without the zero: 3 for the drive and 6 letters of two UTF-8 bytes
    // each.
    HOST_CHECK(tov::WidePathToUtf8(cyrillic, 9, text, sizeof text));
    HOST_CHECK_TEXT(text, "C:\\\xd0\x9f\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80");
    // 3 + 12 bytes and the NUL: one byte less is refused, not cut.
    HOST_CHECK(tov::WidePathToUtf8(cyrillic, 9, text, 16));
    HOST_CHECK(!tov::WidePathToUtf8(cyrillic, 9, text, 15));
    // 0xD800 is the first half of a surrogate pair and no second half follows, so there is no
    // UTF-8 for it; the conversion must refuse rather than substitute.
    const wchar_t unpaired[] = {L'C', L':', L'\\', 0xD800, L'\0'};
    HOST_CHECK(!tov::WidePathToUtf8(unpaired, 4, text, sizeof text));
}

}  // namespace

// Output is unbuffered, so the name of the case being run is already out if the program crashes in
// it.
int main() {
    (void)setvbuf(stdout, nullptr, _IONBF, 0);
    CheckToWide();
    CheckToUtf8();
    std::printf("%d passed, %d failed\n", host::PassedCount(), host::FailedCount());
    return host::FailedCount() == 0 ? 0 : 1;
}
