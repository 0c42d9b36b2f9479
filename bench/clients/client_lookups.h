// The two lookups as the library runs them (primary kind first; pages of 20
// through both kinds), over any session with the benchmark clients' Query:
// the records decoded (0..maxCount), -1 when the exchange failed, or -2 when
// no session could be opened for it.
#pragma once

#include <cstdint>
#include <cstring>

#include "DllTovFtpCtrl.h"
#include "bench/clients/minimal_client.h"
#include "lookup/group_entry_convert.h"
#include "query/query_formats.h"

namespace tov::bench {

inline constexpr int32_t kPageSize = 20;
inline constexpr int kQueryNoSession = -2;

template <class Session>
int FindAddress(Session& session, const char* id, const char* key, char* address) {
    DirRecord query{};
    if (id != nullptr) std::strncpy(query.Id24, id, sizeof query.Id24 - 1);
    if (key != nullptr) std::strncpy(query.Key32, key, sizeof query.Key32 - 1);
    for (uint32_t kind : {QK_PRIMARY, QK_SECONDARY}) {
        DirRecord found;
        int32_t total = 0;
        const int n = session.Query(kind, query, 0, 1, &found, &total);
        if (n == kQueryNoSession) return TOV_RESULT_NO_SESSION;
        if (n == 1) {
            const size_t length = strnlen(found.Address, sizeof found.Address);
            std::memcpy(address, found.Address, length);
            address[length] = '\0';
            return TOV_RESULT_OK;
        }
    }
    return TOV_RESULT_FAILED;
}

template <class Session>
int ListGroup(Session& session, const char* name, EntryCallback onEntry, void* context) {
    DirRecord query{};
    if (name != nullptr) std::strncpy(query.Name, name, sizeof query.Name - 1);
    DirRecord page[kPageSize];
    GroupEntry entry;
    for (uint32_t kind : {QK_PRIMARY, QK_SECONDARY}) {
        int32_t received = 0;
        int32_t total = 0;
        do {
            const int n = session.Query(kind, query, received, kPageSize, page, &total);
            if (n == kQueryNoSession) return TOV_RESULT_NO_SESSION;
            if (n < 0) return TOV_RESULT_FAILED;
            if (n == 0) break;
            received += n;
            for (int i = 0; i < n; ++i) {
                ConvertToGroupEntry(page[i], entry);
                onEntry(entry, context);
            }
        } while (received < total);
    }
    return TOV_RESULT_OK;
}

}  // namespace tov::bench
