// The two exported functions: argument checks, the login settings, and the
// lookups on port 21.
// This file defines the exports, so the public header must mark them for
// export here whatever the build passes.
#ifndef TOV_BUILDING_LIBRARY
#define TOV_BUILDING_LIBRARY
#endif

#include <cstring>

#include "DllTovFtpCtrl.h"
#include "lookup/login_settings.h"
#include "lookup/lookup_runner.h"

namespace {

constexpr int kDirectoryServerPort = 21;

// Writes each entry into the host's array and counts it in *count.
class EntryArraySink final : public tov::GroupEntrySink {
public:
    EntryArraySink(int* count, GroupEntry* entries) : m_count(count), m_entries(entries) {}
    void Begin() override { *m_count = 0; }
    void Accept(const GroupEntry& entry) override {
        std::memcpy(&m_entries[*m_count], &entry, sizeof entry);
        ++*m_count;
    }

private:
    int* m_count;
    GroupEntry* m_entries;
};

}  // namespace

extern "C" TOV_API int TOV_CALL TOVGetAddress(const char* server, const char* id, const char* key,
                                              char* address) {
    if (server == nullptr || address == nullptr) return TOV_RESULT_NO_SESSION;
    tov::LoginSettings settings;
    if (!tov::LoadLoginSettings(settings)) return TOV_RESULT_NO_SESSION;
    const tov::LookupTarget target{server, kDirectoryServerPort, settings.user, settings.password};
    return tov::RunAddressLookup(target, id, key, address);
}

extern "C" TOV_API int TOV_CALL TOVGetGroupList(const char* server, const char* name, int* count,
                                                GroupEntry* entries) {
    if (server == nullptr || count == nullptr || entries == nullptr) {
        return TOV_RESULT_NO_SESSION;
    }
    tov::LoginSettings settings;
    if (!tov::LoadLoginSettings(settings)) return TOV_RESULT_NO_SESSION;
    const tov::LookupTarget target{server, kDirectoryServerPort, settings.user, settings.password};
    EntryArraySink sink(count, entries);
    return tov::RunGroupListing(target, name, sink);
}
