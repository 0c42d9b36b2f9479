// The general FTP client for comparison: libcurl, a fresh easy handle per
// lookup (so no connection outlives a lookup, as with the library), PASV,
// and the same RETR argument as the library sends.
#pragma once

#include "bench/clients/minimal_client.h"

namespace tov::bench {

// Once per process, before any lookup.
bool CurlGlobalInit();

int CurlAddressLookup(const PlainTarget& target, const char* id, const char* key, char* address);
int CurlGroupListing(const PlainTarget& target, const char* name, EntryCallback onEntry,
                     void* context);

}  // namespace tov::bench
