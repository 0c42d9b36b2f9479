// Calls the two exports (or, where port 21 cannot be had, the same lookups
// through the runner on the server's own port) with the caller's storage
// wrapped in guard bytes, and checks afterwards that the storage holds
// exactly what the result code allows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DllTovFtpCtrl.h"
#include "query/query_formats.h"

namespace tovtest {

inline constexpr unsigned char kGuardByte = 0xCC;
inline constexpr size_t kGuardSize = 64;

// How a test reaches its server.
struct Endpoint {
    std::string address;
    uint16_t port = 21;  // 21: through the exports; else through the runner
    // Through the runner: pipelining on. The exports take it from their
    // settings (PipeliningForExports).
    bool pipelining = false;
};

// Sets TOV_PIPELINING for the exports while it lives (before any call
// thread starts), and clears it after.
class PipeliningForExports {
public:
    explicit PipeliningForExports(bool on);
    ~PipeliningForExports();
    PipeliningForExports(const PipeliningForExports&) = delete;
    PipeliningForExports& operator=(const PipeliningForExports&) = delete;
};

struct AddressCall {
    int result = -1;
    std::chrono::milliseconds elapsed{0};
    std::string problem;  // empty when the storage is as the result allows
};

// TOVGetAddress with a 25-byte address buffer inside guard bytes. On result
// 0 the buffer must hold `expected` and its NUL and nothing else written;
// on any other result it must be untouched.
AddressCall CallGetAddress(const Endpoint& endpoint, const char* id, const char* key,
                           const std::string& expected);

struct GroupCall {
    int result = -1;
    int count = 0;
    std::chrono::milliseconds elapsed{0};
    std::string problem;
};

// TOVGetGroupList with room for `capacity` entries inside guard bytes. On
// result 1 *count and the array must be untouched; otherwise *count must be
// `expectedCount`, the first entries those of `records` converted, and
// everything after them untouched.
GroupCall CallGetGroupList(const Endpoint& endpoint, const char* name, size_t capacity,
                           const std::vector<tov::DirRecord>& records, int expectedCount);

// Open descriptors of this process.
int CountOpenDescriptors();

// True when this process may bind port 21 on a loopback address.
bool CanBindPort21(const char* address);

}  // namespace tovtest
