// The Windows test host: loads DllTovFtpCtrl.dll as a host application does,
// checks its exports and resources, calls both exports against a directory
// server, also from many threads at once, then unloads and loads it again,
// many times, and loads copies of it from folders with names in other
// scripts, each with its own settings file.
//   DllTovFtpCtrlTestHost SERVER_IP SILENT_IP MUTE_IP CUT_IP CUT_LATE_IP CUT_QUIET_IP [DLL_PATH]
//   DllTovFtpCtrlTestHost --refused-load [DLL_PATH]
//   DllTovFtpCtrlTestHost --exit-loaded|--free-loaded [DLL_PATH]
// SERVER_IP: a directory server with the sample directory on port 21;
// SILENT_IP: an address where nothing listens on port 21; MUTE_IP: a server
// on port 21 that accepts connections and never sends; CUT_IP, CUT_LATE_IP,
// CUT_QUIET_IP: servers that cut every first-kind transfer and answer the
// second kind with 10.0.2.0, sending the closing reply of the cut transfer
// at once, after the next command, or never. --refused-load is
// for a folder where Windows Sockets cannot start: the load must fail after
// its message. --exit-loaded loads the DLL and ends the process with it
// still loaded; --free-loaded unloads it first (the run then looks at what
// the DLL called at its unload). The DLL defaults to DllTovFtpCtrl.dll
// beside this program.
// Ends with "N passed, N failed"; the exit status is 0 only when nothing
// failed.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "test_host/host_checks.h"
#include "test_host/host_exports.h"
#include "test_host/sibling_path.h"

namespace {

HMODULE Load(const char* path) {
    HMODULE dll = LoadLibraryA(path);
    if (dll == nullptr) std::printf("LoadLibrary(%s) failed: error %lu\n", path, GetLastError());
    return dll;
}

// A second load after a full unload starts the module afresh: the exports
// work again.
void CheckReload(const char* path, const host::ServerAddresses& addresses) {
    std::printf("unload and load again\n");
    HMODULE dll = Load(path);
    if (!HOST_CHECK(dll != nullptr)) return;
    HOST_CHECK(host::ProbeSocketLayer() == host::SocketLayerState::Started);
    const host::Exports exports = host::CheckExports(dll);
    if (exports.getAddress != nullptr) {
        char address[32] = {};
        HOST_CHECK_EQ(exports.getAddress(addresses.server, "gw-01", "alpha", address),
                      TOV_RESULT_OK);
        HOST_CHECK_TEXT(address, "192.0.2.10");
    }
    HOST_CHECK(FreeLibrary(dll));
    HOST_CHECK(GetModuleHandleA("DllTovFtpCtrl.dll") == nullptr);
    HOST_CHECK(host::ProbeSocketLayer() == host::SocketLayerState::NotStarted);
}

int Finish() {
    std::printf("%d passed, %d failed\n", host::PassedCount(), host::FailedCount());
    (void)std::fflush(stdout);
    return host::FailedCount() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    (void)setvbuf(stdout, nullptr, _IONBF, 0);
    const char* mode = argc >= 2 && argv[1][0] == '-' ? argv[1] : "";
    const bool refusedLoad = std::strcmp(mode, "--refused-load") == 0;
    const bool exitLoaded = std::strcmp(mode, "--exit-loaded") == 0;
    const bool freeLoaded = std::strcmp(mode, "--free-loaded") == 0;
    const bool hostile = std::strcmp(mode, "--hostile") == 0;
    // --lookup SERVER_IP: one TOVGetAddress with the settings the
    // environment gives (the TLS tests set TOV_TLS and its friends).
    const bool lookupOnly = std::strcmp(mode, "--lookup") == 0;
    // --demo-lookup SERVER_IP: TOVGetAddress of gw-01 and TOVGetGroupList of
    // "office" against tovdird --demo, with the environment's settings
    // (TOV_MAX_GROUP_ENTRIES at most 64).
    const bool demoLookup = std::strcmp(mode, "--demo-lookup") == 0;
    const int fixedArguments = hostile                                   ? 4
                               : refusedLoad || exitLoaded || freeLoaded ? 2
                               : lookupOnly || demoLookup                ? 3
                                                                         : 7;
    if (argc < fixedArguments || argc > fixedArguments + 1) {
        std::printf(
            "usage: DllTovFtpCtrlTestHost SERVER_IP SILENT_IP MUTE_IP CUT_IP CUT_LATE_IP "
            "CUT_QUIET_IP [DLL_PATH]\n"
            "       DllTovFtpCtrlTestHost --refused-load [DLL_PATH]\n"
            "       DllTovFtpCtrlTestHost --exit-loaded|--free-loaded [DLL_PATH]\n"
            "       DllTovFtpCtrlTestHost --hostile TRICKLE_IP EARLY_PASV_IP [DLL_PATH]\n"
            "       DllTovFtpCtrlTestHost --lookup SERVER_IP [DLL_PATH]\n"
            "       DllTovFtpCtrlTestHost --demo-lookup SERVER_IP [DLL_PATH]\n");
        return 2;
    }
    char path[MAX_PATH];
    if (argc == fixedArguments + 1) {
        lstrcpynA(path, argv[fixedArguments], MAX_PATH);
    } else if (!host::SiblingPath(nullptr, "DllTovFtpCtrl.dll", path, MAX_PATH)) {
        HOST_CHECK(!"the program's own path is known");
        return Finish();
    }

    // The library is not loaded before the host asks for it, and nothing
    // has started Windows Sockets yet.
    HOST_CHECK(GetModuleHandleA("DllTovFtpCtrl.dll") == nullptr);
    if (refusedLoad) {
        host::CheckRefusedLoad(path);
        return Finish();
    }
    if (lookupOnly) {
        HMODULE dll = Load(path);
        const auto getAddress = reinterpret_cast<host::GetAddressFn>(
            reinterpret_cast<void*>(GetProcAddress(dll, "TOVGetAddress")));
        if (!HOST_CHECK(dll != nullptr && getAddress != nullptr)) return Finish();
        char address[25] = {};
        std::printf("result %d address %s\n", getAddress(argv[2], "gw-01", "k", address), address);
        return 0;
    }
    if (demoLookup) {
        HMODULE dll = Load(path);
        const host::Exports exports = host::CheckExports(dll);
        if (!HOST_CHECK(exports.getAddress != nullptr && exports.getGroupList != nullptr)) {
            return Finish();
        }
        char address[25] = {};
        std::printf("result %d address %s\n",
                    exports.getAddress(argv[2], "gw-01", "alpha", address), address);
        static GroupEntry entries[64];
        int count = 0;
        const int listed = exports.getGroupList(argv[2], "office", &count, entries);
        std::printf("list %d count %d first %.24s\n", listed, count,
                    count > 0 ? entries[0].Id24 : "-");
        return 0;
    }
    if (hostile) {
        HMODULE dll = Load(path);
        if (HOST_CHECK(dll != nullptr)) {
            host::CheckHostileServers(host::CheckExports(dll), argv[2], argv[3]);
            HOST_CHECK(FreeLibrary(dll));
        }
        return Finish();
    }
    if (exitLoaded || freeLoaded) {
        HMODULE dll = Load(path);
        if (HOST_CHECK(dll != nullptr) && freeLoaded) HOST_CHECK(FreeLibrary(dll));
        // With --exit-loaded the process ends with the DLL loaded.
        return Finish();
    }
    HOST_CHECK(host::ProbeSocketLayer() == host::SocketLayerState::NotStarted);

    const host::ServerAddresses addresses{argv[1], argv[2], argv[3], argv[4], argv[5], argv[6]};
    std::printf("loading %s\n", path);
    HMODULE dll = Load(path);
    if (!HOST_CHECK(dll != nullptr)) return Finish();
    // Loading started Windows Sockets.
    HOST_CHECK(host::ProbeSocketLayer() == host::SocketLayerState::Started);

    std::printf("exports\n");
    const host::Exports exports = host::CheckExports(dll);
    std::printf("resources\n");
    host::CheckResources(dll, path);
    host::CheckLookups(exports, addresses);
    host::CheckManyThreads(exports, addresses.server);
    host::CheckSocketsAreNotInherited(exports, addresses.mute);
    host::CheckUnreadableSettingsFile(dll, exports, addresses.server);
    host::CheckSettingsFileForms(dll, exports, addresses.server, addresses.mute);
    // The calls neither released Windows Sockets nor took it a second time.
    HOST_CHECK(host::ProbeSocketLayer() == host::SocketLayerState::Started);

    // Unloading releases it.
    HOST_CHECK(FreeLibrary(dll));
    HOST_CHECK(GetModuleHandleA("DllTovFtpCtrl.dll") == nullptr);
    HOST_CHECK(host::ProbeSocketLayer() == host::SocketLayerState::NotStarted);
    CheckReload(path, addresses);
    host::CheckRepeatedLoading(path, addresses.server);
    host::CheckInstallFolders(path, addresses.server);
    return Finish();
}
