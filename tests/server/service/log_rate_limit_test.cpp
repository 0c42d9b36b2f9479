#include "server/service/log_rate_limit.h"

#include <gtest/gtest.h>

namespace tov::server {
namespace {

using std::chrono::milliseconds;

TEST(LogRateLimit, WritesAFewLinesAnIntervalThenCountsWhatItLeftOut) {
    LogRateLimit limit(2, milliseconds(1000));
    const auto start = LogRateLimit::Clock::now();
    EXPECT_EQ(limit.Pass("a", start), std::optional<std::string>("a"));
    EXPECT_EQ(limit.Pass("b", start + milliseconds(1)), std::optional<std::string>("b"));
    for (int i = 0; i < 40; ++i) EXPECT_FALSE(limit.Pass("c", start + milliseconds(2 + i)));
    EXPECT_EQ(limit.Pass("d", start + milliseconds(1000)),
              std::optional<std::string>("d left_out=40"));
    EXPECT_EQ(limit.Pass("e", start + milliseconds(1001)), std::optional<std::string>("e"))
        << "the count is said once";
}

}  // namespace
}  // namespace tov::server
