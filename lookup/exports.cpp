// The two exported functions: argument checks, the settings, and the
// lookups on port 21.
// This file defines the exports, so the public header must mark them for
// export here whatever the build passes.
#ifndef TOV_BUILDING_LIBRARY
#define TOV_BUILDING_LIBRARY
#endif

#include <cstring>

#include "DllTovFtpCtrl.h"
#include "lookup/entry_array_sink.h"
#include "lookup/login_settings.h"
#include "lookup/lookup_runner.h"

namespace {

constexpr int kDirectoryServerPort = 21;

}  // namespace

extern "C" TOV_API int TOV_CALL TOVGetAddress(const char* server, const char* id, const char* key,
                                              char* address) {
    if (server == nullptr || address == nullptr) return TOV_RESULT_NO_SESSION;
    tov::LoginSettings settings;
    if (!tov::LoadLoginSettings(settings)) return TOV_RESULT_NO_SESSION;
    const tov::LookupTarget target{
        server,       kDirectoryServerPort, settings.user, settings.password, settings.pipelining,
        &settings.tls};
    return tov::RunAddressLookup(target, id, key, address);
}

extern "C" TOV_API int TOV_CALL TOVGetGroupList(const char* server, const char* name, int* count,
                                                GroupEntry* entries) {
    if (server == nullptr || count == nullptr || entries == nullptr) {
        return TOV_RESULT_NO_SESSION;
    }
    tov::LoginSettings settings;
    if (!tov::LoadLoginSettings(settings)) return TOV_RESULT_NO_SESSION;
    const tov::LookupTarget target{
        server,       kDirectoryServerPort, settings.user, settings.password, settings.pipelining,
        &settings.tls};
    tov::EntryArraySink sink(count, entries);
    return tov::RunGroupListing(target, name, sink, settings.maxGroupEntries);
}
