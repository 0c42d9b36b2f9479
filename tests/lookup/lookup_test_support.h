// Shared pieces of the tests that run the lookups against a directory test
// server: the loopback address of each test, and starting the server or
// skipping where port 21 cannot be bound.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "DllTovFtpCtrl.h"
#include "directory_test_server.h"

namespace tov::test {

// 127.41.suite.host: a loopback address per test, so tests run in parallel.
inline std::string LoopbackAddress(int suite, int host) {
    return "127.41." + std::to_string(suite) + "." + std::to_string(host);
}

// Scripts of one exchange that the case tables share: RETR answered 550,
// and a response of `sent` records that announces as many.
inline ExchangeScript Refused() {
    ExchangeScript script;
    script.retrReply = 550;
    return script;
}
inline ExchangeScript Sent(int sent) {
    ExchangeScript script;
    script.sent = sent;
    return script;
}

// Text of an entry field that may fill its width without a NUL.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

}  // namespace tov::test

// Starts server, or skips the test where binding port 21 is not permitted.
#define TOV_START_OR_SKIP(server)                                                           \
    do {                                                                                    \
        if (!(server).Start()) {                                                            \
            if (errno == EACCES || errno == EPERM) {                                        \
                GTEST_SKIP() << "binding port 21 on " << (server).Address()                 \
                             << " is not permitted here; run as root or inside an "         \
                                "unprivileged user and network namespace (unshare -rn)";    \
            }                                                                               \
            FAIL() << "cannot listen on " << (server).Address() << ": " << strerror(errno); \
        }                                                                                   \
    } while (0)
