/*
 * Feeds ReadRequestHead byte strings as a connection might have gathered them and checks the state
 * it reports, then the method, target and version of a complete head.
 */
#include "server/service/http_request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace tov::server {
namespace {

using State = RequestHead::State;

TEST(HttpRequestHeadTest, ReadsWhatARequestHeadIsSoFar) {
    // The loop includes i == kMaxRequestFields, which makes one field more than the limit.
    const std::string many = [] {
        std::string head = "GET / HTTP/1.1\r\n";
        for (size_t i = 0; i <= kMaxRequestFields; ++i) head += "X: 1\r\n";
        return head + "\r\n";
    }();
    // A CR followed by another byte is malformed even before the head has ended, and bytes after
    // the blank line leave it complete. The two long X fields pass the size limit differently: one
    // head has no end yet, the other is finished at 16 + 3 + (kMaxRequestHead - 20) + 4 =
    // kMaxRequestHead + 3 bytes.
    const struct {
        std::string bytes;
        State state;
    } kCases[] = {
        {"", State::Incomplete},
        {"GET /metrics HTTP/1.1\r", State::Incomplete},
        {"GET /metrics HTTP/1.1\r\nHost: a\r\n", State::Incomplete},
        {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", State::Complete},
        {"GET /metrics HTTP/1.1\r\nHost:\r\n\r\nGET / HTTP/1.1\r\n", State::Complete},
        {"GET /metrics HTTP/1.1\nHost: a\n\n", State::Malformed},
        {"GET /metrics HTTP/1.1\r\nHost: a\rb", State::Malformed},
        {"GET /metrics HTTP/1.1\r\n folded\r\n\r\n", State::Malformed},
        {"GET /metrics HTTP/1.1\r\nHost : a\r\n\r\n", State::Malformed},
        {"GET /metrics HTTP/1.1\r\nX: \x01\r\n\r\n", State::Malformed},
        {"GET /m\xc3\xa9 HTTP/1.1\r\n\r\n", State::Malformed},
        {"GET  /metrics HTTP/1.1\r\n\r\n", State::Malformed},
        {"GET metrics HTTP/1.1\r\n\r\n", State::Malformed},
        {"GET /metrics HTTP/2\r\n\r\n", State::Malformed},
        {"GET /metrics HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a'), State::TooLarge},
        {"GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHead - 20, 'a') + "\r\n\r\n",
         State::TooLarge},
        {many, State::TooLarge},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(ReadRequestHead(c.bytes).state, c.state) << c.bytes.substr(0, 80);
    }
    const RequestHead head = ReadRequestHead("GET /metrics?x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.target, "/metrics?x");
    EXPECT_EQ(head.version, "HTTP/1.0");
}

}  // namespace
}  // namespace tov::server
