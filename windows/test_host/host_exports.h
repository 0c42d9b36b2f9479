// The DLL under test and its two exports, typed by the public header.
#pragma once

#include <windows.h>

#include "DllTovFtpCtrl.h"

namespace host {

// The object behind the integer context that Windows hands to a callback.
template <typename T>
T& CallbackContext(LONG_PTR context) {
    return *reinterpret_cast<T*>(context);  // NOLINT(performance-no-int-to-ptr)
}

using GetAddressFn = decltype(&TOVGetAddress);
using GetGroupListFn = decltype(&TOVGetGroupList);

struct Exports {
    GetAddressFn getAddress = nullptr;
    GetGroupListFn getGroupList = nullptr;
};

// Where the directory server listens (port 21), where nothing does, and
// where a server accepts connections but never says a word.
struct ServerAddresses {
    const char* server;
    const char* silent;
    const char* mute;
    // Servers that cut every first-kind transfer after its header and hold
    // the address 10.0.2.0 under the second kind: the 426 follows the cut
    // at once, comes after the next command, or never comes.
    const char* cutThenClosing;
    const char* cutThenLateClosing;
    const char* cutWithoutClosing;
};

// Finds both exports by name and by ordinal and checks that they agree and
// that nothing else is exported. The pointers are null where not found.
Exports CheckExports(HMODULE dll);

// Checks the string table and the version resource through the Windows API.
void CheckResources(HMODULE dll, const char* dllPath);

// Calls both exports against the directory server.
void CheckLookups(const Exports& exports, const ServerAddresses& addresses);

enum class SocketLayerState { Unknown, NotStarted, Started };
// Whether Windows Sockets is started in this process (the host never starts it).
SocketLayerState ProbeSocketLayer();

// Holds a call open against the server that never greets and checks that
// no socket the DLL made can be inherited by a child process.
void CheckSocketsAreNotInherited(const Exports& exports, const char* muteServer);

// A settings file beside the DLL that is there but cannot be read (held
// open without sharing, or a folder) refuses the call with result 1.
void CheckUnreadableSettingsFile(HMODULE dll, const Exports& exports, const char* server);
// The forms of settings file that are read and those that are refused, with
// a guard-entry array; CallTimeout from the file against the mute server.
void CheckSettingsFileForms(HMODULE dll, const Exports& exports, const char* server,
                            const char* mute);

// A trickled greeting, by default and with TOV_CALL_TIMEOUT=5, and with
// TOV_PIPELINING=1 a server that answers the early PASV before its 226.
void CheckHostileServers(const Exports& exports, const char* trickling, const char* earlyPassive);

// Calls both exports on many threads at once against the directory server.
void CheckManyThreads(const Exports& exports, const char* server);

// Loads, calls and unloads the DLL many times: Windows Sockets starts with
// every load, and the process's handles and memory stay where they were.
void CheckRepeatedLoading(const char* dllPath, const char* server);

// Copies of the DLL in folders named in other scripts, with spaces, and
// deeper than MAX_PATH each read the settings file beside them.
void CheckInstallFolders(const char* dllPath, const char* server);

// Loads the DLL where Windows Sockets cannot start: the load must fail after
// one message box with only an OK button, which this dismisses.
void CheckRefusedLoad(const char* dllPath);

}  // namespace host
