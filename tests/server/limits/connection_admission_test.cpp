#include "server/limits/connection_admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace tov::server {
namespace {

using Verdict = ConnectionAdmission::Verdict;
using Ticket = ConnectionAdmission::Ticket;
using std::chrono::milliseconds;

// Admits and logs in at once: a client that holds its place legitimately.
Ticket AdmitLoggedIn(ConnectionAdmission& admission, uint32_t address) {
    const ConnectionAdmission::Result result = admission.TryAdmit(address);
    EXPECT_EQ(result.verdict, Verdict::Admitted);
    EXPECT_TRUE(admission.LoggedIn(result.ticket));
    return result.ticket;
}

TEST(ConnectionAdmissionTest, BoundsLiveSessionsAndEachAddress) {
    ConnectionAdmission admission(3, 2, 3);
    const uint32_t a = 0x7F000001;
    const uint32_t b = 0x7F000002;
    const Ticket first = AdmitLoggedIn(admission, a);
    AdmitLoggedIn(admission, a);
    EXPECT_EQ(admission.TryAdmit(a).verdict, Verdict::AddressFull);
    AdmitLoggedIn(admission, b);
    EXPECT_EQ(admission.TryAdmit(b).verdict, Verdict::ServerFull);
    EXPECT_EQ(admission.Live(), 3);

    // A place given back is free at once, for any address.
    admission.Release(first);
    EXPECT_EQ(admission.Live(), 2);
    AdmitLoggedIn(admission, b);
    EXPECT_EQ(admission.TryAdmit(a).verdict, Verdict::ServerFull);
}

TEST(ConnectionAdmissionTest, ReleasingTwiceOrAnUnknownTicketChangesNothing) {
    ConnectionAdmission admission(1, 1);
    admission.Release(12345);
    EXPECT_EQ(admission.Live(), 0);
    const Ticket ticket = admission.TryAdmit(0x0A000001).ticket;
    EXPECT_NE(ticket, 0u);
    admission.Release(ticket);
    admission.Release(ticket);
    EXPECT_EQ(admission.Live(), 0);
    EXPECT_EQ(admission.TryAdmit(0x0A000002).verdict, Verdict::Admitted);
}

// Strangers (not logged in) from 4 or 16 addresses, each in a /24 network
// of its own, fill every free place and reopen as soon as one is dropped.
// A newcomer is always admitted, and is still there to log in after the
// attackers have reopened what they lost; no logged-in client is dropped.
TEST(ConnectionAdmissionTest, StrangersCannotKeepANewcomerOut) {
    for (const int attackers : {4, 16}) {
        ConnectionAdmission admission(64, 16);  // the server's defaults: a share of 32
        std::vector<Ticket> loggedIn;
        for (uint32_t i = 0; i < 20; ++i) {
            loggedIn.push_back(AdmitLoggedIn(admission, 0x0A000100 + i));
        }
        int droppedLoggedIn = 0;
        const auto refill = [&] {
            for (int a = 0; a < attackers; ++a) {
                for (int c = 0; c < 16; ++c) {
                    const auto result =
                        admission.TryAdmit(0x0B000001 + (static_cast<uint32_t>(a) << 8));
                    if (result.verdict != Verdict::Admitted) break;
                    for (const Ticket t : loggedIn) droppedLoggedIn += result.dropped == t ? 1 : 0;
                }
            }
        };
        int keptOut = 0;
        for (int round = 0; round < 200; ++round) {
            refill();
            const auto newcomer = admission.TryAdmit(0x0C000001);
            for (const Ticket t : loggedIn) droppedLoggedIn += newcomer.dropped == t ? 1 : 0;
            refill();  // the attackers reopen before the newcomer logs in
            if (newcomer.verdict != Verdict::Admitted || !admission.LoggedIn(newcomer.ticket)) {
                ++keptOut;
                continue;
            }
            admission.Release(newcomer.ticket);
        }
        EXPECT_EQ(keptOut, 0) << attackers << " attacking addresses kept out " << keptOut
                              << " of 200 newcomers";
        EXPECT_EQ(droppedLoggedIn, 0);
        EXPECT_EQ(admission.Live() - admission.Strangers(), 20);
    }
}

// A host whose many clients are each logging in at once holds more
// strangers than an attacker's network, yet while one of its sessions is
// logged in, or did log in within the last minute, the attacker's make way
// first; an attacker cannot log in, so cannot earn that.
TEST(ConnectionAdmissionTest, ANetworkThatLogsInMakesWayLast) {
    using Clock = ConnectionAdmission::Clock;
    const uint32_t host = 0x0A000001;
    const uint32_t attacker = 0x0B000001;
    const uint32_t other = 0x0C000001;
    const struct {
        const char* what;
        bool hostSessionLive;
        std::chrono::seconds sinceHostLogin;
        bool attackerStrangers;
        bool hostMakesWay;
    } kCases[] = {
        {"a host session logged in now", true, std::chrono::seconds(0), true, false},
        {"the last host session ended 59 s ago", false, std::chrono::seconds(59), true, false},
        {"the last host session ended 61 s ago", false, std::chrono::seconds(61), true, true},
        {"no stranger but the host's", true, std::chrono::seconds(0), false, true},
    };
    for (const auto& c : kCases) {
        ConnectionAdmission admission(8, 16, 4);
        const Clock::time_point then = Clock::now();
        const Clock::time_point now = then + c.sinceHostLogin;
        const auto member = admission.TryAdmit(host, then);
        ASSERT_TRUE(admission.LoggedIn(member.ticket, then));
        if (!c.hostSessionLive) admission.Release(member.ticket);
        // Places taken by a logged-in session elsewhere, then the strangers.
        while (admission.Live() < (c.attackerStrangers ? 2 : 4)) {
            ASSERT_TRUE(admission.LoggedIn(admission.TryAdmit(other, now).ticket, now));
        }
        std::vector<Ticket> hostStrangers;
        for (int i = 0; i < 4; ++i) hostStrangers.push_back(admission.TryAdmit(host, now).ticket);
        while (c.attackerStrangers && admission.Live() < 8) (void)admission.TryAdmit(attacker, now);
        ASSERT_EQ(admission.Live(), 8) << c.what;

        const auto newcomer = admission.TryAdmit(attacker + 1, now);
        EXPECT_EQ(newcomer.verdict, Verdict::Admitted) << c.what;
        const bool hostDropped = newcomer.dropped == hostStrangers.front();
        EXPECT_EQ(hostDropped, c.hostMakesWay) << c.what;
    }
}

// A legitimate burst uses the places free; nobody is dropped while the
// server is not full.
TEST(ConnectionAdmissionTest, StrangersUseFreePlacesBeyondTheirShare) {
    ConnectionAdmission admission(8, 8, 2);
    for (int i = 0; i < 8; ++i) {
        const auto result = admission.TryAdmit(0x0A000001);
        EXPECT_EQ(result.verdict, Verdict::Admitted);
        EXPECT_EQ(result.dropped, 0u);
    }
    EXPECT_EQ(admission.Strangers(), 8);
}

TEST(ConnectionAdmissionTest, ADroppedStrangerCannotLogInAfterwards) {
    ConnectionAdmission admission(1, 4, 1);
    const Ticket first = admission.TryAdmit(1).ticket;
    const auto second = admission.TryAdmit(2);
    EXPECT_EQ(second.verdict, Verdict::Admitted);
    EXPECT_EQ(second.dropped, first);
    EXPECT_FALSE(admission.LoggedIn(first));
    EXPECT_TRUE(admission.LoggedIn(second.ticket));
    EXPECT_EQ(admission.Live(), 1);
    admission.Release(first);  // the dropped session ending later gives nothing back
    EXPECT_EQ(admission.Live(), 1);
}

TEST(ConnectionAdmissionTest, TheLoginTimeShortensAsTheStrangersShareFills) {
    ConnectionAdmission admission(16, 16);  // 8 strangers
    const milliseconds configured(30'000);
    const long long expected[] = {30'000, 30'000, 30'000, 30'000, 30'000,
                                  22'500, 15'000, 7'500,  3'750};
    for (int strangers = 0; strangers <= 8; ++strangers) {
        EXPECT_EQ(admission.LoginTime(configured).count(), expected[strangers])
            << strangers << " strangers";
        (void)admission.TryAdmit(static_cast<uint32_t>(strangers));
    }
    EXPECT_EQ(admission.LoginTime(milliseconds(500)).count(), 500) << "never raised to a second";
}

}  // namespace
}  // namespace tov::server
