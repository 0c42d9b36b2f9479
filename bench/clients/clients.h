// The three clients under comparison behind one call: the library, the
// minimal plain-socket client and libcurl, each running one whole lookup.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace tov::bench {

enum class ClientKind { Library, Minimal, Curl };
enum class LookupKind { Address, Group };

inline constexpr const char* kBenchId = "bench-id";
inline constexpr const char* kBenchKey = "bench-key";
// 45 records of the primary kind and 3 of the secondary kind.
inline constexpr const char* kBenchGroup = "45+3";
inline constexpr int kBenchGroupSize = 48;

const char* ClientName(ClientKind client);
const char* LookupName(LookupKind lookup);
bool ParseClient(const char* text, ClientKind* client);
bool ParseLookup(const char* text, LookupKind* lookup);

// Loads the shared library and its two exports, as a host application does;
// the library client calls them through it. True once loaded.
bool LoadLibraryExports();
// TOVGetAddress of the loaded library.
int LibraryGetAddress(const char* server, const char* id, const char* key, char* address);

// One lookup against the server at `address`, port 21 (where the exports
// go). True when it succeeded with the expected answer.
bool RunLookup(ClientKind client, LookupKind lookup, in_addr address);

}  // namespace tov::bench
