// The DLL installed as hosts install it: in folders named in Cyrillic, in
// CJK characters, with spaces, and deeper than MAX_PATH characters. Each
// copy must read the DllTovFtpCtrl.ini beside it: with a wrong password in
// it the login fails (1), with the right one it succeeds (0). The login
// variables are unset meanwhile, so only the file can supply the password.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_host/host_checks.h"
#include "test_host/host_exports.h"

namespace host {
namespace {

struct FolderCase {
    const char* what;
    const wchar_t* folder;  // below the scratch folder; '\' separates levels
    int repeat;             // times the folder is nested in itself
};

// Long enough that four levels of it pass MAX_PATH with any scratch folder.
constexpr const wchar_t* kLongLevel =
    L"Очень длинное имя папки установки программы, 長いフォルダー名 and some plain words";

const FolderCase kFolderCases[] = {
    {"a folder named in Cyrillic", L"Пример", 1},
    {"a folder named in CJK characters", L"示例\\サンプル", 1},
    {"folders named with spaces", L"Program Files (x86)\\Host App 2", 1},
    {"a path longer than MAX_PATH", kLongLevel, 4},
};

// A login variable for the time of the checks, put back afterwards.
class UnsetVariable {
public:
    explicit UnsetVariable(const char* name) : m_name(name) {
        char value[1024];
        const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
        m_wasSet = length > 0 && length < sizeof value;
        if (m_wasSet) m_value.assign(value, length);
        SetEnvironmentVariableA(name, nullptr);
    }
    ~UnsetVariable() { SetEnvironmentVariableA(m_name, m_wasSet ? m_value.c_str() : nullptr); }
    UnsetVariable(const UnsetVariable&) = delete;
    UnsetVariable& operator=(const UnsetVariable&) = delete;
    const std::string& Value() const { return m_value; }

private:
    const char* m_name;
    bool m_wasSet = false;
    std::string m_value;
};

bool WriteFileText(const std::wstring& path, const std::string& text) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size();
    CloseHandle(file);
    return ok;
}

std::string SettingsText(const std::string& user, const std::string& password) {
    return "; written by the test host\r\n[Settings]\r\nLoginUser=" + user +
           "\r\nLoginPassword=" + password + "\r\n";
}

// Loads the DLL at dllPath and looks up gw-01/alpha once.
int LookUpWith(const std::wstring& dllPath, const char* server, const char* what) {
    HMODULE dll = LoadLibraryW(dllPath.c_str());
    if (!Check(dll != nullptr, __FILE__, __LINE__, what)) {
        std::printf("LoadLibraryW failed: error %lu\n", GetLastError());
        return -1;
    }
    auto getAddress = reinterpret_cast<GetAddressFn>(
        reinterpret_cast<void*>(GetProcAddress(dll, "TOVGetAddress")));
    int result = -1;
    if (Check(getAddress != nullptr, __FILE__, __LINE__, what)) {
        char address[64] = {};
        result = getAddress(server, "gw-01", "alpha", address);
        if (result == TOV_RESULT_OK) CheckText(address, "192.0.2.10", __FILE__, __LINE__, what);
    }
    Check(FreeLibrary(dll) != FALSE, __FILE__, __LINE__, what);
    return result;
}

void CheckFolder(const FolderCase& c, const std::wstring& scratch, const std::wstring& sourceDll,
                 const std::string& user, const std::string& password, const char* server) {
    std::printf("settings file beside the DLL: %s\n", c.what);
    // Every level of the folder, made from the top down and removed bottom up.
    std::vector<std::wstring> levels;
    for (int i = 0; i < c.repeat; ++i) {
        for (const wchar_t* p = c.folder; *p != L'\0';) {
            const wchar_t* end = p;
            while (*end != L'\0' && *end != L'\\') ++end;
            levels.push_back(levels.empty() ? scratch : levels.back());
            levels.back() += L"\\" + std::wstring(p, end);
            p = *end == L'\0' ? end : end + 1;
        }
    }
    size_t made = 0;
    while (made < levels.size() && CreateDirectoryW(levels[made].c_str(), nullptr)) ++made;
    if (!Check(made == levels.size(), __FILE__, __LINE__, c.what)) {
        std::printf("CreateDirectoryW failed: error %lu\n", GetLastError());
        while (made > 0) RemoveDirectoryW(levels[--made].c_str());
        return;
    }
    const std::wstring folder = levels.back();
    const std::wstring dll = folder + L"\\DllTovFtpCtrl.dll";
    const std::wstring settings = folder + L"\\DllTovFtpCtrl.ini";
    if (Check(CopyFileW(sourceDll.c_str(), dll.c_str(), TRUE) != FALSE, __FILE__, __LINE__,
              c.what)) {
        if (Check(WriteFileText(settings, SettingsText(user, "not-" + password)), __FILE__,
                  __LINE__, c.what)) {
            CheckNumber(LookUpWith(dll, server, c.what), TOV_RESULT_NO_SESSION, __FILE__, __LINE__,
                        c.what);
        }
        if (Check(WriteFileText(settings, SettingsText(user, password)), __FILE__, __LINE__,
                  c.what)) {
            CheckNumber(LookUpWith(dll, server, c.what), TOV_RESULT_OK, __FILE__, __LINE__, c.what);
        }
        DeleteFileW(settings.c_str());
        Check(DeleteFileW(dll.c_str()) != FALSE, __FILE__, __LINE__, "the DLL copy is released");
    }
    while (made > 0) RemoveDirectoryW(levels[--made].c_str());
}

}  // namespace

void CheckInstallFolders(const char* dllPath, const char* server) {
    wchar_t sourceDll[MAX_PATH];
    if (!HOST_CHECK(MultiByteToWideChar(CP_ACP, 0, dllPath, -1, sourceDll, MAX_PATH) > 0)) return;
    wchar_t temp[MAX_PATH];
    const DWORD tempLength = GetTempPathW(MAX_PATH, temp);
    if (!HOST_CHECK(tempLength > 0 && tempLength < MAX_PATH)) return;
    const std::wstring scratch =
        std::wstring(temp) + L"tov-install-" + std::to_wstring(GetCurrentProcessId());
    if (!HOST_CHECK(CreateDirectoryW(scratch.c_str(), nullptr) != FALSE)) return;

    const UnsetVariable user("TOV_LOGIN_USER");
    const UnsetVariable password("TOV_LOGIN_PASSWORD");
    if (HOST_CHECK(!user.Value().empty() && !password.Value().empty())) {
        for (const FolderCase& c : kFolderCases) {
            CheckFolder(c, scratch, sourceDll, user.Value(), password.Value(), server);
        }
    }
    HOST_CHECK(RemoveDirectoryW(scratch.c_str()) != FALSE);
}

}  // namespace host
