// The protocol's limit: a client written with plain sockets that speaks
// exactly the library's dialogue (greeting, USER, PASS, then PASV and RETR
// per exchange, no QUIT) under the same time limits (a bounded connect wait,
// 10-second send and receive timeouts) with buffered reads, and nothing more.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "DllTovFtpCtrl.h"

namespace tov::bench {

struct PlainTarget {
    in_addr address;
    uint16_t port;
    const char* user;
    const char* password;
};

// As TOVGetAddress: primary kind first, the secondary only when nothing was found.
int MinimalAddressLookup(const PlainTarget& target, const char* id, const char* key, char* address);

// As TOVGetGroupList, pages of 20, both kinds; each entry goes to onEntry.
using EntryCallback = void (*)(const GroupEntry& entry, void* context);
int MinimalGroupListing(const PlainTarget& target, const char* name, EntryCallback onEntry,
                        void* context);

}  // namespace tov::bench
