// The exported functions: argument checks, the settings, the lookups on
// port 21, and the reason for each thread's last failure.
// This file defines the exports, so the public header must mark them for
// export here whatever the build passes.
#ifndef TOV_BUILDING_LIBRARY
#define TOV_BUILDING_LIBRARY
#endif

#include <climits>
#include <cstdint>
#include <cstring>

#include "DllTovFtpCtrl.h"
#include "lookup/call_failure.h"
#include "lookup/entry_array_sink.h"
#include "lookup/login_settings.h"
#include "lookup/lookup_runner.h"

namespace {

constexpr int kDirectoryServerPort = 21;

// Loads the settings for one call; false (the reason recorded) when they
// refuse it.
bool LoadCallSettings(tov::LoginSettings& settings) {
    tov::SettingsProblem problem = tov::SettingsProblem::None;
    tov::SettingsFileProblem file;
    if (tov::LoadLoginSettings(settings, &problem, nullptr, &file)) return true;
    // A file problem may carry a more exact fault, whose text then replaces the general one. The
    // first refusal of a call stands, so only one of the two branches may speak.
    if (problem == tov::SettingsProblem::File && file.fault != tov::SettingsFileFault::None) {
        tov::RefuseCall(TOV_FAILURE_SETTINGS, tov::SettingsFileFaultText(file.fault));
    } else {
        tov::RefuseSettings(problem);
    }
    return false;
}

// The server on port 21 with the settings of the call; CallTimeout counts
// from `started`, the moment the call began.
tov::LookupTarget TargetOf(const char* server, const tov::LoginSettings& settings,
                           int64_t started) {
    // The target points at settings.tls rather than copying it, so settings must outlive every use
    // of the target. The exports keep it as a local until after the lookup returns.
    tov::LookupTarget target{
        server,       kDirectoryServerPort, settings.user, settings.password, settings.pipelining,
        &settings.tls};
    // With a CallTimeout of 30 the deadline lies 30 s after started, so time spent loading the
    // settings counts against it.
    target.callDeadline = tov::Deadline::SecondsAfter(started, settings.callTimeoutSeconds);
    return target;
}

}  // namespace

extern "C" TOV_API int TOV_CALL TOVGetAddress(const char* server, const char* id, const char* key,
                                              char* address) {
    const int64_t started = tov::MonotonicMilliseconds();
    // Opened before the argument checks, because RefuseCall does nothing without a scope.
    tov::CallFailureScope failure;
    if (server == nullptr || address == nullptr) {
        tov::RefuseCall(TOV_FAILURE_BAD_ARGUMENTS, "a null pointer argument");
        // The server may be null here. Finish takes the refusal branch, which does not read it,
        // and no password has been loaded yet to mask.
        return failure.Finish(TOV_RESULT_NO_SESSION, server, kDirectoryServerPort, nullptr);
    }
    tov::LoginSettings settings;
    if (!LoadCallSettings(settings)) {
        return failure.Finish(TOV_RESULT_NO_SESSION, server, kDirectoryServerPort, nullptr);
    }
    const int result = tov::RunAddressLookup(TargetOf(server, settings, started), id, key, address);
    return failure.Finish(result, server, kDirectoryServerPort, settings.password);
}

extern "C" TOV_API int TOV_CALL TOVGetGroupList(const char* server, const char* name, int* count,
                                                GroupEntry* entries) {
    tov::CallFailureScope failure;
    if (server == nullptr || count == nullptr || entries == nullptr) {
        tov::RefuseCall(TOV_FAILURE_BAD_ARGUMENTS, "a null pointer argument");
        return failure.Finish(TOV_RESULT_NO_SESSION, server, kDirectoryServerPort, nullptr);
    }
    const int64_t started = tov::MonotonicMilliseconds();
    tov::LoginSettings settings;
    if (!LoadCallSettings(settings)) {
        return failure.Finish(TOV_RESULT_NO_SESSION, server, kDirectoryServerPort, nullptr);
    }
    // This sink knows no array size. The bound handed to the listing is settings.maxGroupEntries,
    // so the caller's array needs room for that many; *count stays untouched until the session is
    // logged in.
    tov::EntryArraySink sink(count, entries);
    const int result = tov::RunGroupListing(TargetOf(server, settings, started), name, sink,
                                            settings.maxGroupEntries);
    return failure.Finish(result, server, kDirectoryServerPort, settings.password);
}

extern "C" TOV_API int TOV_CALL TOVGetGroupListBounded(const char* server, const char* name,
                                                       GroupEntry* entries, int capacity,
                                                       int* count, int* total) {
    const int64_t started = tov::MonotonicMilliseconds();
    tov::CallFailureScope failure;
    // A null array is accepted with capacity 0: HasRoom is then false from the start, so nothing
    // is copied and the caller can ask for the total alone.
    if (server == nullptr || count == nullptr || (entries == nullptr && capacity > 0)) {
        tov::RefuseCall(TOV_FAILURE_BAD_ARGUMENTS, "a null pointer argument");
        return failure.Finish(TOV_RESULT_NO_SESSION, server, kDirectoryServerPort, nullptr);
    }
    // A negative capacity gets here even with a null array, since the check above objects to a
    // null array only when capacity is positive.
    if (capacity < 0) {
        tov::RefuseCall(TOV_FAILURE_BAD_ARGUMENTS, "the capacity is below 0");
        return failure.Finish(TOV_RESULT_NO_SESSION, server, kDirectoryServerPort, nullptr);
    }
    tov::LoginSettings settings;
    if (!LoadCallSettings(settings)) {
        return failure.Finish(TOV_RESULT_NO_SESSION, server, kDirectoryServerPort, nullptr);
    }
    // The capacity is this call's bound; MaxGroupEntries is for TOVGetGroupList.
    tov::BoundedEntrySink sink(count, entries, capacity);
    tov::ListingTotals totals;
    const int result = tov::RunGroupListing(TargetOf(server, settings, started), name, sink,
                                            tov::kNoGroupEntryBound, &totals);
    // Without a login there was no listing to count, so *total keeps what the caller put there.
    // Large totals are capped: 3000000000 comes out as 2147483647.
    if (sink.Began() && total != nullptr) {
        *total = totals.reported < INT_MAX ? static_cast<int>(totals.reported) : INT_MAX;
    }
    return failure.Finish(result, server, kDirectoryServerPort, settings.password);
}

extern "C" TOV_API int TOV_CALL TOVGetLastFailure(char* text, int textSize) {
    // No scope is opened here, so asking for the failure does not alter it and can be repeated.
    return tov::LastFailure(text, textSize);
}
