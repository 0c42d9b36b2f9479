#include "server/limits/login_throttle.h"

#include <gtest/gtest.h>

#include <functional>
#include <queue>
#include <vector>

namespace tov::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using Clock = LoginThrottle::Clock;

LoginThrottle::Policy Policy(size_t maxAddresses = 100) {
    LoginThrottle::Policy policy;
    policy.freeFailures = 3;
    policy.firstDelay = milliseconds(250);
    policy.maxDelay = milliseconds(8000);
    policy.memory = minutes(15);
    policy.maxAddresses = maxAddresses;
    // Slowed attempts need not take turns here; the test of turns sets this.
    policy.slowedPerMaxDelay = 1'000'000;
    return policy;
}

TEST(LoginThrottleTest, DelaysDoubleAfterTheFreeFailuresUpToTheCap) {
    LoginThrottle throttle(Policy());
    const auto now = Clock::now();
    const uint32_t address = 0x7F000001;
    const int expected[] = {0, 0, 0, 250, 500, 1000, 2000, 4000, 8000, 8000, 8000};
    for (int i = 0; i < static_cast<int>(std::size(expected)); ++i) {
        EXPECT_EQ(throttle.DelayFor(address, now).count(), expected[i]) << "after " << i;
        EXPECT_EQ(throttle.RecordFailure(address, now), i + 1);
    }
    EXPECT_EQ(throttle.DelayFor(0x7F000102, now).count(), 0) << "other networks are not slowed";
    EXPECT_EQ(throttle.DelayFor(0x7F000002, now).count(), 8000) << "its /24 is slowed";
    throttle.RecordSuccess(address);
    EXPECT_EQ(throttle.DelayFor(0x7F000102, now).count(), 0);
}

TEST(LoginThrottleTest, ForgetsAnAddressAfterItsMemory) {
    LoginThrottle throttle(Policy());
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) throttle.RecordFailure(1, start);
    EXPECT_GT(throttle.DelayFor(1, start + minutes(14)).count(), 0);
    EXPECT_EQ(throttle.DelayFor(1, start + minutes(15)).count(), 0);
    EXPECT_EQ(throttle.Tracked(), 0u);
    // A failure long after the last one counts from the start again.
    for (int i = 0; i < 5; ++i) throttle.RecordFailure(0x0200, start);
    EXPECT_EQ(throttle.RecordFailure(0x0200, start + minutes(20)), 1);
}

// Addresses that each fail once, in networks of their own, cannot push a
// slowed address out of a full table, nor guess freely once it is full.
TEST(LoginThrottleTest, AFullTableKeepsTheSlowedAndSlowsWhomItForgets) {
    LoginThrottle throttle(Policy(100));
    const auto start = Clock::now();
    const uint32_t victim = 0x0A000001;
    for (int i = 0; i < 9; ++i) throttle.RecordFailure(victim, start);
    for (uint32_t i = 0; i < 1000; ++i) {
        const uint32_t address = (i + 1) << 8;  // a /24 each
        throttle.RecordFailure(address, start + milliseconds(i));
        ASSERT_LE(throttle.Tracked(), 100u);
    }
    const auto end = start + milliseconds(1000);
    EXPECT_EQ(throttle.DelayFor(victim, end).count(), 8000) << "the victim was forgotten";
    // The first addresses were pushed out: they are slowed, not freed.
    EXPECT_EQ(throttle.DelayFor(1U << 8, end).count(), 8000);
    // Those still known have their own (free) count.
    EXPECT_EQ(throttle.DelayFor(1000U << 8, end).count(), 0);
}

TEST(LoginThrottleTest, ATableFullOfSlowedAddressesForgetsNone) {
    LoginThrottle throttle(Policy(10));
    const auto now = Clock::now();
    for (uint32_t a = 1; a <= 10; ++a) {
        for (int i = 0; i < 4; ++i) throttle.RecordFailure(a << 8, now);
    }
    for (uint32_t a = 11; a <= 20; ++a) throttle.RecordFailure(a << 8, now);
    for (uint32_t a = 1; a <= 10; ++a) EXPECT_EQ(throttle.DelayFor(a << 8, now).count(), 500) << a;
    EXPECT_EQ(throttle.DelayFor(30U << 8, now).count(), 8000) << "unknown addresses are slowed";
    // Once the failures are old, everyone is free again.
    EXPECT_EQ(throttle.DelayFor(30U << 8, now + minutes(15)).count(), 0);
}

TEST(LoginThrottleTest, SlowedAttemptsTakeTurns) {
    LoginThrottle::Policy policy = Policy();
    policy.slowedPerMaxDelay = 16;  // one every 500 ms
    LoginThrottle throttle(policy);
    const auto now = Clock::now();
    for (uint32_t network = 1; network <= 4; ++network) {
        for (int i = 0; i < 9; ++i) throttle.RecordFailure(network << 8, now);
    }
    const long long expected[] = {8000, 8500, 9000, 9500};
    for (uint32_t network = 1; network <= 4; ++network) {
        EXPECT_EQ(throttle.DelayFor(network << 8, now).count(), expected[network - 1]);
    }
    EXPECT_EQ(throttle.DelayFor(0x0B000001, now).count(), 0)
        << "an address not slowed waits for none";
}

struct Attack {
    int guesses = 0;
    int guessesLastHalf = 0;
};

// Simulated guessing: `connections` connections each send a wrong password
// as soon as the last one was answered, from the address `next` gives,
// waiting the delay the throttle asks for, over `span` of simulated time.
Attack Guess(LoginThrottle& throttle, Clock::time_point start, int connections,
             Clock::duration span, const std::function<uint32_t()>& next) {
    using Event = Clock::time_point;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> ready;
    for (int c = 0; c < connections; ++c) ready.push(start);
    Attack attack;
    const auto end = start + span;
    while (!ready.empty() && ready.top() < end) {
        const Clock::time_point asked = ready.top();
        ready.pop();
        const uint32_t address = next();
        const Clock::time_point judged = asked + throttle.DelayFor(address, asked);
        if (judged >= end) continue;
        throttle.RecordFailure(address, judged);
        ++attack.guesses;
        if (judged >= start + span / 2) ++attack.guessesLastHalf;
        ready.push(judged + milliseconds(1));  // the round trip
    }
    return attack;
}

// 12,000 source addresses used in turn (127.0.0.0/8, 47 networks of /24)
// guess no faster than one address does, and a victim throttled to the cap
// stays throttled throughout.
TEST(LoginThrottleTest, RotatingTwelveThousandAddressesGainsNothing) {
    // One address may hold 16 connections; strangers, 32 (half the places).
    constexpr int kConnections = 32;
    const auto span = minutes(10);
    const auto start = Clock::now();

    LoginThrottle alone(LoginThrottle::Policy{});
    const Attack one = Guess(alone, start, 16, span, [] { return 0x7F000001U; });

    LoginThrottle rotated(LoginThrottle::Policy{});
    const uint32_t victim = 0x0A000001;
    for (int i = 0; i < 9; ++i) rotated.RecordFailure(victim, start);
    uint32_t turn = 0;
    const Attack many = Guess(rotated, start, kConnections, span,
                              [&turn] { return 0x7F010000U + (turn++ % 12'000U); });
    const double seconds = std::chrono::duration<double>(span).count() / 2;
    // Within one round of the connections, which the measured window may
    // cut anywhere.
    EXPECT_LE(many.guessesLastHalf, one.guessesLastHalf + 16)
        << "12,000 addresses: " << many.guessesLastHalf / seconds << " guesses/s, one address "
        << one.guessesLastHalf / seconds << " guesses/s (" << many.guesses << " and " << one.guesses
        << " in all)";
    // At the cap, and behind the attempts waiting their turn.
    EXPECT_GE(rotated.DelayFor(victim, start + span).count(), 8000) << "the victim was cleared";
    std::printf(
        "guesses/s in steady state: one address (16 connections) %.2f, 12,000 "
        "rotating addresses (%d connections) %.2f; in %lld s: %d and %d\n",
        one.guessesLastHalf / seconds, kConnections, many.guessesLastHalf / seconds,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(span).count()),
        one.guesses, many.guesses);
}

TEST(LoginThrottleTest, TheRightPasswordFromAFreshAddressIsNotDelayed) {
    LoginThrottle throttle(Policy());
    const auto now = Clock::now();
    for (int i = 0; i < 20; ++i) throttle.RecordFailure(0x0A000001, now);
    EXPECT_EQ(throttle.DelayFor(0x0B000001, now).count(), 0);
}

// A host whose last login succeeded is slowed by its own failures only,
// not by a guesser in its /24; once it fails again, the network counts.
TEST(LoginThrottleTest, AnAddressThatLoggedInIsNotSlowedByItsNetwork) {
    LoginThrottle throttle(Policy());
    const auto now = Clock::now();
    const uint32_t host = 0x0A000002;
    for (int i = 0; i < 20; ++i) throttle.RecordFailure(0x0A000001, now);
    EXPECT_GT(throttle.DelayFor(host, now).count(), 0) << "a new address in a failing /24";
    throttle.RecordSuccess(host);
    EXPECT_EQ(throttle.DelayFor(host, now).count(), 0);
    throttle.RecordFailure(host, now);
    EXPECT_GT(throttle.DelayFor(host, now).count(), 0);
}

// The mistakes of an address that then logs in no longer count against its
// network: after them, one more mistake is not slowed.
TEST(LoginThrottleTest, AnAddressThatLogsInTakesItsMistakesOffItsNetwork) {
    LoginThrottle throttle(Policy());
    const auto now = Clock::now();
    const uint32_t host = 0x0A000002;
    for (int round = 0; round < 5; ++round) {
        throttle.RecordFailure(host, now);
        throttle.RecordFailure(host, now);
        throttle.RecordSuccess(host);
    }
    throttle.RecordFailure(host, now);
    EXPECT_EQ(throttle.DelayFor(host, now).count(), 0);
    EXPECT_EQ(throttle.DelayFor(0x0A000003, now).count(), 0) << "its network holds no guesses";
}

}  // namespace
}  // namespace tov::server
