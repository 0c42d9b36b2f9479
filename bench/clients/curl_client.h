// The general FTP client for comparison: libcurl, a fresh easy handle per
// lookup (so no connection outlives a lookup, as with the library), PASV,
// and the same RETR argument as the library sends.
#pragma once

#include <string>

#include "bench/clients/minimal_client.h"

namespace tov::bench {

// Once per process, before any lookup.
bool CurlGlobalInit();

// From now on every lookup runs over FTPS (AUTH TLS, PROT P), the server
// trusted by the pin of its key (base64 SHA-256, as TlsPin); empty: plain FTP.
void CurlUseTls(const std::string& pin);

int CurlAddressLookup(const PlainTarget& target, const char* id, const char* key, char* address);
int CurlGroupListing(const PlainTarget& target, const char* name, EntryCallback onEntry,
                     void* context);

}  // namespace tov::bench
