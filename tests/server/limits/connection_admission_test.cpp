#include "server/limits/connection_admission.h"

#include <gtest/gtest.h>

namespace tov::server {
namespace {

using Verdict = ConnectionAdmission::Verdict;

TEST(ConnectionAdmissionTest, BoundsLiveSessionsAndEachAddress) {
    ConnectionAdmission admission(3, 2);
    const uint32_t a = 0x7F000001;
    const uint32_t b = 0x7F000002;
    EXPECT_EQ(admission.TryAdmit(a), Verdict::Admitted);
    EXPECT_EQ(admission.TryAdmit(a), Verdict::Admitted);
    EXPECT_EQ(admission.TryAdmit(a), Verdict::AddressFull);
    EXPECT_EQ(admission.TryAdmit(b), Verdict::Admitted);
    EXPECT_EQ(admission.TryAdmit(b), Verdict::ServerFull);
    EXPECT_EQ(admission.Live(), 3);

    // A place given back is free at once, for any address.
    admission.Release(a);
    EXPECT_EQ(admission.Live(), 2);
    EXPECT_EQ(admission.TryAdmit(b), Verdict::Admitted);
    EXPECT_EQ(admission.TryAdmit(a), Verdict::ServerFull);
}

TEST(ConnectionAdmissionTest, ReleasingAnAddressWithoutSessionsChangesNothing) {
    ConnectionAdmission admission(1, 1);
    admission.Release(0x0A000001);
    EXPECT_EQ(admission.Live(), 0);
    EXPECT_EQ(admission.TryAdmit(0x0A000001), Verdict::Admitted);
    admission.Release(0x0A000001);
    admission.Release(0x0A000001);
    EXPECT_EQ(admission.Live(), 0);
    EXPECT_EQ(admission.TryAdmit(0x0A000002), Verdict::Admitted);
}

}  // namespace
}  // namespace tov::server
