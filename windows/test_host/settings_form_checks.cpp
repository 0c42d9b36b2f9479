// Every form of settings file that Windows' own profile functions read is
// read, with the login it names and the bound it sets; every form they
// would read differently refuses the call. A host that keeps 64 guard
// entries after a 5-entry array checks that no form lets a listing of the
// group "lab" (48 entries) write past the array. A CallTimeout of the file
// ends a call to a server that never speaks within its time.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "test_host/host_checks.h"
#include "test_host/host_exports.h"
#include "test_host/sibling_path.h"

namespace host {
namespace {

constexpr int kRoom = 5;
constexpr int kGuardEntries = 64;
constexpr unsigned char kGuard = 0xCC;

std::string Utf16(const std::string& text, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : text) {
        if (bigEndian) out += '\0';
        out += c;
        if (!bigEndian) out += '\0';
    }
    return out;
}

bool WriteFileBytes(const char* path, const std::string& bytes) {
    HANDLE file =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size();
    CloseHandle(file);
    return ok;
}

// Result of a bounded listing of "lab"; false in `guardKept` when it wrote
// past its array.
int BoundedListing(const Exports& exports, const char* server, bool* guardKept, int* count) {
    static GroupEntry entries[kRoom + kGuardEntries];
    std::memset(entries, kGuard, sizeof entries);
    *count = -7;
    const int result = exports.getGroupList(server, "lab", count, entries);
    const auto* guard = reinterpret_cast<const unsigned char*>(entries + kRoom);
    *guardKept = true;
    for (size_t i = 0; i < kGuardEntries * sizeof(GroupEntry); ++i) {
        *guardKept = *guardKept && guard[i] == kGuard;
    }
    return result;
}

// Takes a variable out of the environment while it lives, so that the
// settings file alone names the value.
class VariableSetAside {
public:
    explicit VariableSetAside(const char* name) : m_name(name) {
        m_set = GetEnvironmentVariableA(name, m_value, sizeof m_value) > 0;
        SetEnvironmentVariableA(name, nullptr);
    }
    ~VariableSetAside() {
        if (m_set) SetEnvironmentVariableA(m_name, m_value);
    }
    VariableSetAside(const VariableSetAside&) = delete;
    VariableSetAside& operator=(const VariableSetAside&) = delete;
    const char* Value() const { return m_set ? m_value : ""; }

private:
    const char* m_name;
    char m_value[1024] = {};
    bool m_set = false;
};

}  // namespace

void CheckSettingsFileForms(HMODULE dll, const Exports& exports, const char* server,
                            const char* mute) {
    std::printf("settings file forms: the login and the bound of each, or a refusal\n");
    char path[MAX_PATH];
    if (!HOST_CHECK(SiblingPath(dll, "DllTovFtpCtrl.ini", path, MAX_PATH) &&
                    exports.getGroupList != nullptr && exports.getAddress != nullptr))
        return;
    const VariableSetAside user("TOV_LOGIN_USER");
    const VariableSetAside password("TOV_LOGIN_PASSWORD");
    const auto settings = [&](const char* end) {
        return std::string("[Settings]") + end + "LoginUser=" + user.Value() + end +
               "LoginPassword=" + password.Value() + end + "MaxGroupEntries=5" + end;
    };
    const struct {
        const char* form;
        std::string text;
        bool read;
    } forms[] = {
        {"LF", settings("\n"), true},
        {"CR LF", settings("\r\n"), true},
        {"CR only", settings("\r"), true},
        {"UTF-8 with mark", "\xEF\xBB\xBF" + settings("\r\n"), true},
        {"UTF-16LE with mark", Utf16(settings("\r\n"), false), true},
        {"UTF-16BE with mark", Utf16(settings("\r\n"), true), true},
        {"UTF-16LE without mark", Utf16(settings("\r\n"), false).substr(2), false},
        {"keys but no section", settings("\r\n").substr(std::strlen("[Settings]\r\n")), false},
        {"a line that is no setting", settings("\r\n") + "MaxGroupEntries: 5\r\n", false},
    };
    for (const auto& f : forms) {
        std::printf("  %s\n", f.form);
        if (!HOST_CHECK(WriteFileBytes(path, f.text))) continue;
        bool guardKept = false;
        int count = 0;
        const int result = BoundedListing(exports, server, &guardKept, &count);
        HOST_CHECK(guardKept);
        // Read: the server took the file's login, and 48 entries do not
        // fit the bound of 5. Misread, the defaults would fail the login.
        HOST_CHECK_EQ(result, f.read ? TOV_RESULT_FAILED : TOV_RESULT_NO_SESSION);
        HOST_CHECK_EQ(count, f.read ? 0 : -7);
    }

    // A link whose target is gone is an entry that is there: refused.
    DeleteFileA(path);
    char target[MAX_PATH];
    if (HOST_CHECK(SiblingPath(dll, "gone.ini", target, MAX_PATH))) {
        if (CreateSymbolicLinkA(path, target, 0)) {
            std::printf("  dangling link\n");
            bool guardKept = false;
            int count = 0;
            HOST_CHECK_EQ(BoundedListing(exports, server, &guardKept, &count),
                          TOV_RESULT_NO_SESSION);
            HOST_CHECK(guardKept);
            DeleteFileA(path);
        } else {
            std::printf("  dangling link: cannot be made here (error %lu), not checked\n",
                        GetLastError());
        }
    }

    // CallTimeout=5 from the file: a server that accepts and never speaks
    // costs 5 s, not the 10 s of silence.
    std::printf("  CallTimeout\n");
    if (HOST_CHECK(WriteFileBytes(path, settings("\r\n") + "CallTimeout=5\r\n"))) {
        char address[64] = {};
        const ULONGLONG begin = GetTickCount64();
        HOST_CHECK_EQ(exports.getAddress(mute, "gw-01", "alpha", address), TOV_RESULT_NO_SESSION);
        const ULONGLONG elapsed = GetTickCount64() - begin;
        HOST_CHECK(elapsed >= 4500 && elapsed < 6000);
        if (HOST_CHECK(WriteFileBytes(path, settings("\r\n") + "CallTimeout=0\r\n"))) {
            HOST_CHECK_EQ(exports.getAddress(server, "gw-01", "alpha", address),
                          TOV_RESULT_NO_SESSION);
        }
    }
    HOST_CHECK(DeleteFileA(path));
}

}  // namespace host
