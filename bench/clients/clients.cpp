/*
 * Puts the three FTP clients behind one call and checks every answer against the known benchmark
 * data, so a fast but wrong lookup counts as a failure. LoadLibraryExports fills two process-wide
 * function pointers and must have succeeded before RunLookup or LibraryGetAddress calls through
 * them, as neither tests them. RunLookup turns a client and a lookup kind into one call and
 * reduces the outcome to true or false. The name and parse functions tie the same enums to text.
 */
#include "bench/clients/clients.h"

#include <arpa/inet.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "DllTovFtpCtrl.h"
#include "bench/clients/curl_client.h"
#include "bench/clients/minimal_client.h"
#include "bench/support/bench_records.h"

namespace tov::bench {
namespace {

// The exports take no port, so the other two clients are pointed at the port the exports use.
constexpr uint16_t kFtpPort = 21;

void CountEntry(const GroupEntry& /*entry*/, void* context) { ++*static_cast<int*>(context); }

using GetAddressFunction = int (*)(const char*, const char*, const char*, char*);
using GetGroupListFunction = int (*)(const char*, const char*, int*, GroupEntry*);
GetAddressFunction g_getAddress = nullptr;
GetGroupListFunction g_getGroupList = nullptr;

}  // namespace

bool LoadLibraryExports() {
    if (g_getAddress != nullptr) return true;
    // RTLD_NOW makes an unresolved symbol fail here instead of during a timed lookup. The handle
    // is not closed, which keeps both function pointers valid until the process ends.
    void* library = dlopen(TOV_BENCH_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        (void)std::fprintf(stderr, "cannot load %s: %s\n", TOV_BENCH_LIBRARY_PATH, dlerror());
        return false;
    }
    g_getAddress = reinterpret_cast<GetAddressFunction>(dlsym(library, "TOVGetAddress"));
    g_getGroupList = reinterpret_cast<GetGroupListFunction>(dlsym(library, "TOVGetGroupList"));
    return g_getAddress != nullptr && g_getGroupList != nullptr;
}

int LibraryGetAddress(const char* server, const char* id, const char* key, char* address) {
    return g_getAddress(server, id, key, address);
}

const char* ClientName(ClientKind client) {
    switch (client) {
        case ClientKind::Library:
            return "library";
        case ClientKind::Minimal:
            return "minimal";
        case ClientKind::Curl:
            return "libcurl";
    }
    return "?";
}

const char* LookupName(LookupKind lookup) {
    return lookup == LookupKind::Address ? "TOVGetAddress" : "TOVGetGroupList";
}

bool ParseClient(const char* text, ClientKind* client) {
    // Compares with ClientName, so the spellings exist once: the third client is "libcurl", not
    // "curl". Unknown text leaves *client untouched.
    for (ClientKind c : {ClientKind::Library, ClientKind::Minimal, ClientKind::Curl}) {
        if (std::strcmp(text, ClientName(c)) == 0) {
            *client = c;
            return true;
        }
    }
    return false;
}

// Takes the short command-line words, not the export names that LookupName returns for display.
bool ParseLookup(const char* text, LookupKind* lookup) {
    if (std::strcmp(text, "address") == 0) {
        *lookup = LookupKind::Address;
        return true;
    }
    if (std::strcmp(text, "group") == 0) {
        *lookup = LookupKind::Group;
        return true;
    }
    return false;
}

bool RunLookup(ClientKind client, LookupKind lookup, in_addr address) {
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, host, sizeof host);
    const PlainTarget target{address, kFtpPort, "aa", "zq", in_addr{}};
    // Zeroed so that a success reported without an address compares as an empty string.
    char found[32] = {};
    int result = -1;
    int count = 0;
    if (lookup == LookupKind::Address) {
        switch (client) {
            case ClientKind::Library:
                result = g_getAddress(host, kBenchId, kBenchKey, found);
                break;
            case ClientKind::Minimal:
                result = MinimalAddressLookup(target, kBenchId, kBenchKey, found);
                break;
            case ClientKind::Curl:
                result = CurlAddressLookup(target, kBenchId, kBenchKey, found);
                break;
        }
        return result == TOV_RESULT_OK && std::strcmp(found, kBenchAddress) == 0;
    }
    switch (client) {
        case ClientKind::Library: {
            // 48 expected records plus 16 spare slots: up to 16 surplus records still fit and show
            // up as a wrong count.
            GroupEntry entries[kBenchGroupSize + 16];
            result = g_getGroupList(host, kBenchGroup, &count, entries);
            break;
        }
        case ClientKind::Minimal:
            // No total comes back from this call, so CountEntry adds one to count for each entry.
            result = MinimalGroupListing(target, kBenchGroup, CountEntry, &count);
            break;
        case ClientKind::Curl:
            result = CurlGroupListing(target, kBenchGroup, CountEntry, &count);
            break;
    }
    return result == TOV_RESULT_OK && count == kBenchGroupSize;
}

}  // namespace tov::bench
