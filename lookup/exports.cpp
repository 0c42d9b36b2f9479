// The two exported functions: argument checks, the settings, and the
// lookups on port 21.
// This file defines the exports, so the public header must mark them for
// export here whatever the build passes.
#ifndef TOV_BUILDING_LIBRARY
#define TOV_BUILDING_LIBRARY
#endif

#include <cstdint>
#include <cstring>

#include "DllTovFtpCtrl.h"
#include "lookup/entry_array_sink.h"
#include "lookup/login_settings.h"
#include "lookup/lookup_runner.h"

namespace {

constexpr int kDirectoryServerPort = 21;

// The server on port 21 with the settings of the call; CallTimeout counts
// from `started`, the moment the call began.
tov::LookupTarget TargetOf(const char* server, const tov::LoginSettings& settings,
                           int64_t started) {
    tov::LookupTarget target{
        server,       kDirectoryServerPort, settings.user, settings.password, settings.pipelining,
        &settings.tls};
    target.callDeadline = tov::Deadline::SecondsAfter(started, settings.callTimeoutSeconds);
    return target;
}

}  // namespace

extern "C" TOV_API int TOV_CALL TOVGetAddress(const char* server, const char* id, const char* key,
                                              char* address) {
    if (server == nullptr || address == nullptr) return TOV_RESULT_NO_SESSION;
    const int64_t started = tov::MonotonicMilliseconds();
    tov::LoginSettings settings;
    if (!tov::LoadLoginSettings(settings)) return TOV_RESULT_NO_SESSION;
    const tov::LookupTarget target = TargetOf(server, settings, started);
    return tov::RunAddressLookup(target, id, key, address);
}

extern "C" TOV_API int TOV_CALL TOVGetGroupList(const char* server, const char* name, int* count,
                                                GroupEntry* entries) {
    if (server == nullptr || count == nullptr || entries == nullptr) {
        return TOV_RESULT_NO_SESSION;
    }
    const int64_t started = tov::MonotonicMilliseconds();
    tov::LoginSettings settings;
    if (!tov::LoadLoginSettings(settings)) return TOV_RESULT_NO_SESSION;
    const tov::LookupTarget target = TargetOf(server, settings, started);
    tov::EntryArraySink sink(count, entries);
    return tov::RunGroupListing(target, name, sink, settings.maxGroupEntries);
}
