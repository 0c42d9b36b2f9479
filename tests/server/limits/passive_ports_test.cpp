/*
 * Checks the parsing of a port range and the pool that lends ports from one. Take gives a free
 * port, or nothing when none is left, and Release returns it; the port released last is held back
 * while another is free. Draws are random, so the tests compare sets and bounds, and name an exact
 * port only where a single one can come.
 */
#include "server/limits/passive_ports.h"

#include <gtest/gtest.h>

#include <set>

namespace tov::server {
namespace {

TEST(PassivePortsTest, ParsesRanges) {
    struct RangeCase {
        const char* text;
        bool ok;
        uint16_t low;
        uint16_t high;
    };
    // Equal ends are accepted, and a lone 0 gives 0 for both, yet 0 is refused as the low end of a
    // pair.
    const RangeCase cases[] = {
        {"61000-65535", true, 61000, 65535},
        {"2000-2000", true, 2000, 2000},
        {"0", true, 0, 0},
        {"1-65535", true, 1, 65535},
        {"0-10", false, 0, 0},
        {"10-9", false, 0, 0},
        {"10-65536", false, 0, 0},
        {"10", false, 0, 0},
        {"-10", false, 0, 0},
        {"10-", false, 0, 0},
        {"a-b", false, 0, 0},
        {"10 - 20", false, 0, 0},
        {"", false, 0, 0},
        {"100000-100001", false, 0, 0},
    };
    for (const RangeCase& c : cases) {
        // No accepted case expects 1-1, so a parse that reported success without filling the range
        // would fail.
        PortRange range{1, 1};
        EXPECT_EQ(ParsePortRange(c.text, range), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(range.low, c.low) << c.text;
        EXPECT_EQ(range.high, c.high) << c.text;
    }
}

TEST(PassivePortsTest, HandsOutEveryPortOnceAndRestsTheOneJustFreed) {
    PassivePortPool pool(PortRange{5000, 5003});
    std::set<uint16_t> taken;
    for (int i = 0; i < 4; ++i) {
        const std::optional<uint16_t> port = pool.Take();
        ASSERT_TRUE(port.has_value());
        EXPECT_TRUE(taken.insert(*port).second) << *port << " handed out twice";
    }
    EXPECT_EQ(taken, (std::set<uint16_t>{5000, 5001, 5002, 5003}));
    EXPECT_FALSE(pool.Take().has_value()) << "every port is held";

    pool.Release(5002);
    pool.Release(5002);  // twice: no effect
    pool.Release(4000);  // outside: no effect
    // 5002 was released last but is the only free port, so it comes back at once.
    EXPECT_EQ(pool.Take(), std::optional<uint16_t>(5002));
    EXPECT_FALSE(pool.Take().has_value());

    // The port released last rests while another is free.
    pool.Release(5000);
    pool.Release(5001);
    // 5001 is resting, which leaves 5000; once 5000 is released again the roles swap and 5001
    // follows.
    EXPECT_EQ(pool.Take(), std::optional<uint16_t>(5000));
    pool.Release(5000);
    EXPECT_EQ(pool.Take(), std::optional<uint16_t>(5001));
}

// The next port cannot be foretold from the last ones: it is never the one
// just given back, and it is spread over the whole range.
TEST(PassivePortsTest, TheNextPortIsDrawnAtRandomNeverTheOneJustFreed) {
    PassivePortPool pool(PortRange{61000, 65535});
    std::set<uint16_t> seen;
    int nextAbove = 0;
    std::optional<uint16_t> last;
    for (int i = 0; i < 1000; ++i) {
        const std::optional<uint16_t> port = pool.Take();
        ASSERT_TRUE(port.has_value());
        if (last) {
            EXPECT_NE(*port, *last) << "the port just freed came back";
            nextAbove += *port == *last + 1 ? 1 : 0;
        }
        seen.insert(*port);
        // Given back before the next draw, so this port is the one resting when Take runs again.
        pool.Release(*port);
        last = port;
    }
    // Among 4536 ports a random draw hits the successor about 0.2 times in 999, while a sequential
    // pool would do so nearly every time.
    EXPECT_LE(nextAbove, 3) << nextAbove << " of 999 ports were the last one plus one";
    // Random draws give about 897 different ports on average, so 800 leaves room for chance.
    EXPECT_GT(seen.size(), 800u) << "only " << seen.size() << " ports of 1000 draws differ";
}

TEST(PassivePortsTest, AnEphemeralRangeHasNoPortsToHand) {
    // Here Take comes back empty although no port was ever taken.
    PassivePortPool pool(PortRange{});
    EXPECT_TRUE(pool.Range().Ephemeral());
    EXPECT_FALSE(pool.Take().has_value());
}

}  // namespace
}  // namespace tov::server
