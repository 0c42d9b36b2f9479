// The DLL under test and its two exports, typed by the public header.
#pragma once

#include <windows.h>

#include "DllTovFtpCtrl.h"

namespace host {

using GetAddressFn = decltype(&TOVGetAddress);
using GetGroupListFn = decltype(&TOVGetGroupList);

struct Exports {
    GetAddressFn getAddress = nullptr;
    GetGroupListFn getGroupList = nullptr;
};

// Where the directory server listens (port 21) and where nothing does.
struct ServerAddresses {
    const char* server;
    const char* silent;
};

// Finds both exports by name and by ordinal and checks that they agree and
// that nothing else is exported. The pointers are null where not found.
Exports CheckExports(HMODULE dll);

// Checks the string table and the version resource through the Windows API.
void CheckResources(HMODULE dll, const char* dllPath);

// Calls both exports against the directory server.
void CheckLookups(const Exports& exports, const ServerAddresses& addresses);

}  // namespace host
