// The exports as a host finds them: by undecorated name and by ordinal.
#include "test_host/host_checks.h"
#include "test_host/host_exports.h"

namespace host {
namespace {

// MAKEINTRESOURCEA carries the ordinal in the pointer's low word with the rest zero, which is how
// GetProcAddress tells an ordinal from a name.
FARPROC ByOrdinal(HMODULE dll, WORD ordinal) {
    return GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
}

}  // namespace

Exports CheckExports(HMODULE dll) {
    const FARPROC getAddress = GetProcAddress(dll, "TOVGetAddress");
    const FARPROC getGroupList = GetProcAddress(dll, "TOVGetGroupList");
    HOST_CHECK(getAddress != nullptr);
    HOST_CHECK(getGroupList != nullptr);
    HOST_CHECK(getAddress != getGroupList);
    // A missing name and a missing ordinal both give null and would compare equal, so only the
    // null checks above catch an export that is gone.
    HOST_CHECK(ByOrdinal(dll, 1) == getAddress);
    HOST_CHECK(ByOrdinal(dll, 2) == getGroupList);
    const FARPROC getGroupListBounded = GetProcAddress(dll, "TOVGetGroupListBounded");
    const FARPROC getLastFailure = GetProcAddress(dll, "TOVGetLastFailure");
    HOST_CHECK(getGroupListBounded != nullptr);
    HOST_CHECK(getLastFailure != nullptr);
    HOST_CHECK(ByOrdinal(dll, 3) == getGroupListBounded);
    HOST_CHECK(ByOrdinal(dll, 4) == getLastFailure);

    // Nothing else: no fifth ordinal, no decorated or internal names.
    struct Absent {
        const char* name;
    };
    // Decorated forms a 32-bit __stdcall build could leak: the suffix is the bytes of arguments,
    // so four 4-byte arguments give @16 and DllMain's three give @12.
    static const Absent kAbsent[] = {
        {"_TOVGetAddress"}, {"_TOVGetGroupList"}, {"TOVGetAddress@16"},
        {"DllMain"},        {"DllMain@12"},       {"_DllMain@12"},
    };
    for (const Absent& absent : kAbsent) {
        // Called directly because HOST_CHECK would print the same expression for every entry
        // instead of the name that was found.
        Check(GetProcAddress(dll, absent.name) == nullptr, __FILE__, __LINE__, absent.name);
    }
    HOST_CHECK(ByOrdinal(dll, 5) == nullptr);

    Exports exports;
    // The step through void* avoids compiler warnings about casting between unlike function types.
    exports.getAddress = reinterpret_cast<GetAddressFn>(reinterpret_cast<void*>(getAddress));
    exports.getGroupList = reinterpret_cast<GetGroupListFn>(reinterpret_cast<void*>(getGroupList));
    exports.getGroupListBounded =
        reinterpret_cast<GetGroupListBoundedFn>(reinterpret_cast<void*>(getGroupListBounded));
    exports.getLastFailure =
        reinterpret_cast<GetLastFailureFn>(reinterpret_cast<void*>(getLastFailure));
    return exports;
}

}  // namespace host
