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
    // The local address both connections are made from; 0 lets the system choose.
    in_addr source;
};

// As TOVGetAddress: primary kind first, the secondary only when nothing was found.
// `greeting`, when given, receives the code of the server's greeting (0: none).
int MinimalAddressLookup(const PlainTarget& target, const char* id, const char* key, char* address,
                         int* greeting = nullptr);

// As TOVGetGroupList, pages of 20, both kinds; each entry goes to onEntry.
using EntryCallback = void (*)(const GroupEntry& entry, void* context);
int MinimalGroupListing(const PlainTarget& target, const char* name, EntryCallback onEntry,
                        void* context);

}  // namespace tov::bench
