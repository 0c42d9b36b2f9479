#include "server/limits/login_throttle.h"

#include <gtest/gtest.h>

namespace tov::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

LoginThrottle::Policy Policy() {
    LoginThrottle::Policy policy;
    policy.freeFailures = 3;
    policy.firstDelay = milliseconds(250);
    policy.maxDelay = milliseconds(8000);
    policy.memory = minutes(15);
    policy.maxAddresses = 100;
    return policy;
}

TEST(LoginThrottleTest, DelaysDoubleAfterTheFreeFailuresUpToTheCap) {
    LoginThrottle throttle(Policy());
    const auto now = LoginThrottle::Clock::now();
    const uint32_t address = 0x7F000001;
    const int expected[] = {0, 0, 0, 250, 500, 1000, 2000, 4000, 8000, 8000, 8000};
    for (int i = 0; i < static_cast<int>(std::size(expected)); ++i) {
        EXPECT_EQ(throttle.DelayFor(address, now).count(), expected[i]) << "after " << i;
        EXPECT_EQ(throttle.RecordFailure(address, now), i + 1);
    }
    EXPECT_EQ(throttle.DelayFor(0x7F000002, now).count(), 0) << "other addresses are not slowed";
    throttle.RecordSuccess(address);
    EXPECT_EQ(throttle.DelayFor(address, now).count(), 0);
}

TEST(LoginThrottleTest, ForgetsAnAddressAfterItsMemory) {
    LoginThrottle throttle(Policy());
    const auto start = LoginThrottle::Clock::now();
    for (int i = 0; i < 5; ++i) throttle.RecordFailure(1, start);
    EXPECT_GT(throttle.DelayFor(1, start + minutes(14)).count(), 0);
    EXPECT_EQ(throttle.DelayFor(1, start + minutes(15)).count(), 0);
    EXPECT_EQ(throttle.Tracked(), 0u);
    // A failure long after the last one counts from the start again.
    for (int i = 0; i < 5; ++i) throttle.RecordFailure(2, start);
    EXPECT_EQ(throttle.RecordFailure(2, start + minutes(20)), 1);
}

TEST(LoginThrottleTest, StaysWithinItsBoundUnderManyAddresses) {
    LoginThrottle throttle(Policy());
    const auto start = LoginThrottle::Clock::now();
    for (uint32_t address = 0; address < 1000; ++address) {
        throttle.RecordFailure(address, start + milliseconds(address));
        ASSERT_LE(throttle.Tracked(), 100u);
    }
    // The most recent failures are the ones kept.
    for (int i = 0; i < 4; ++i) throttle.RecordFailure(999, start + milliseconds(999));
    EXPECT_GT(throttle.DelayFor(999, start + milliseconds(999)).count(), 0);
}

}  // namespace
}  // namespace tov::server
