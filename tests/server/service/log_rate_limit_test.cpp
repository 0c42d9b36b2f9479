#include "server/service/log_rate_limit.h"

#include <gtest/gtest.h>

namespace tov::server {
namespace {

using std::chrono::milliseconds;
using Line = std::optional<std::string>;

TEST(LogRateLimit, WritesAFewLinesAnIntervalThenCountsWhatItLeftOut) {
    LogRateLimit limit("tests", 2, milliseconds(1000));
    const auto start = LogRateLimit::Clock::now();
    EXPECT_EQ(limit.Pass("a", start), Line("a"));
    EXPECT_EQ(limit.Pass("b", start + milliseconds(1)), Line("b"));
    for (int i = 0; i < 40; ++i) EXPECT_FALSE(limit.Pass("c", start + milliseconds(2 + i)));
    EXPECT_EQ(limit.Pass("d", start + milliseconds(1000)),
              Line("d (40 similar lines left out before)"));
    EXPECT_EQ(limit.Pass("e", start + milliseconds(1001)), Line("e")) << "the count is said once";
}

// When no line follows the ones left out, the count is told on its own once
// their interval has ended, or at the end; each count once, by whichever
// comes first.
TEST(LogRateLimit, TellsACountNoLineFollowsOnItsOwn) {
    const auto start = LogRateLimit::Clock::now();
    const Line count("tests: 3 similar lines left out");
    struct Step {
        const char* what;
        int atMs;      // from the start
        Line overdue;  // what Overdue gives then
    };
    const Step steps[] = {
        {"within the interval, nothing yet", 999, std::nullopt},
        {"once it has ended", 1000, count},
        {"only once", 1500, std::nullopt},
    };
    LogRateLimit limit("tests", 1, milliseconds(1000));
    EXPECT_EQ(limit.Pass("a", start), Line("a"));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(limit.Pass("b", start + milliseconds(10)));
    for (const Step& step : steps) {
        EXPECT_EQ(limit.Overdue(start + milliseconds(step.atMs)), step.overdue) << step.what;
    }
    EXPECT_EQ(limit.Pass("c", start + milliseconds(2000)), Line("c")) << "told already";

    // Left out in the current interval: Overdue waits, Remaining does not.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(limit.Pass("d", start + milliseconds(2001)));
    EXPECT_FALSE(limit.Overdue(start + milliseconds(2500)));
    EXPECT_EQ(limit.Remaining(), count);
    EXPECT_FALSE(limit.Remaining());
    EXPECT_FALSE(limit.Overdue(start + milliseconds(5000)));
}

}  // namespace
}  // namespace tov::server
