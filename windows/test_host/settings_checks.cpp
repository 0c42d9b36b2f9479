// A settings file beside the DLL that is there but cannot be read refuses
// the call with result 1: another program holding it open without sharing,
// or a folder of that name. Only a file that is not there means no file.
#include <windows.h>

#include <cstdio>

#include "test_host/host_checks.h"
#include "test_host/host_exports.h"
#include "test_host/sibling_path.h"

namespace host {
namespace {

int LookUp(const Exports& exports, const char* server) {
    char address[64] = {};
    return exports.getAddress(server, "gw-01", "alpha", address);
}

}  // namespace

void CheckUnreadableSettingsFile(HMODULE dll, const Exports& exports, const char* server) {
    std::printf("settings file that cannot be read\n");
    char path[MAX_PATH];
    if (!HOST_CHECK(SiblingPath(dll, "DllTovFtpCtrl.ini", path, MAX_PATH) &&
                    exports.getAddress != nullptr))
        return;
    if (!HOST_CHECK(GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES)) return;

    // Held open by another program that shares it with nobody.
    HANDLE held = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (HOST_CHECK(held != INVALID_HANDLE_VALUE)) {
        HOST_CHECK_EQ(LookUp(exports, server), TOV_RESULT_NO_SESSION);
        CloseHandle(held);
        // The same empty file, readable now: the defaults and the environment apply.
        HOST_CHECK_EQ(LookUp(exports, server), TOV_RESULT_OK);
        HOST_CHECK(DeleteFileA(path));
    }

    if (HOST_CHECK(CreateDirectoryA(path, nullptr))) {
        HOST_CHECK_EQ(LookUp(exports, server), TOV_RESULT_NO_SESSION);
        HOST_CHECK(RemoveDirectoryA(path));
    }
    HOST_CHECK_EQ(LookUp(exports, server), TOV_RESULT_OK);
}

}  // namespace host
