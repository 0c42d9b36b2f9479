// Servers that would hold a call or mislead a pipelining one: a greeting
// trickled one byte a second ends within its 30 s, or within a CallTimeout
// of 5 s; a 227 that answers the PASV sent with RETR before the transfer's
// 226 is not taken for the closing reply.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "test_host/host_checks.h"
#include "test_host/host_exports.h"

namespace host {
namespace {

// Sets a variable for the library while it lives.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : m_name(name) {
        SetEnvironmentVariableA(name, value);
    }
    ~ScopedVariable() { SetEnvironmentVariableA(m_name, nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
};

ULONGLONG TimedLookup(const Exports& exports, const char* server, int* result) {
    char address[64] = {};
    const ULONGLONG begin = GetTickCount64();
    *result = exports.getAddress(server, "gw-01", "alpha", address);
    return GetTickCount64() - begin;
}

}  // namespace

void CheckHostileServers(const Exports& exports, const char* trickling, const char* earlyPassive) {
    if (!HOST_CHECK(exports.getAddress != nullptr && exports.getGroupList != nullptr)) return;
    std::printf("a greeting trickled one byte a second\n");
    int result = -1;
    ULONGLONG elapsed = TimedLookup(exports, trickling, &result);
    HOST_CHECK_EQ(result, TOV_RESULT_NO_SESSION);
    HOST_CHECK(elapsed >= 29000 && elapsed < 33000);
    {
        const ScopedVariable timeout("TOV_CALL_TIMEOUT", "5");
        elapsed = TimedLookup(exports, trickling, &result);
        HOST_CHECK_EQ(result, TOV_RESULT_NO_SESSION);
        HOST_CHECK(elapsed >= 4500 && elapsed < 6000);
    }

    std::printf("pipelining: the early PASV answered before the closing reply\n");
    const ScopedVariable pipelining("TOV_PIPELINING", "1");
    GroupEntry entries[4];
    std::memset(entries, 0xCC, sizeof entries);
    int count = -7;
    HOST_CHECK_EQ(exports.getGroupList(earlyPassive, "lab", &count, entries), TOV_RESULT_OK);
    HOST_CHECK_EQ(count, 1);
}

}  // namespace host
