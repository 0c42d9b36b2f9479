// TOVGetGroupListBounded: at every capacity from 0 to one more than the
// server holds, against honest and lying servers, the call writes no element
// past the capacity, and against an honest one it says exactly how many
// records there are and whether they fitted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lookup_test_support.h"
#include "settings_fixture.h"

namespace tov::test {
namespace {

constexpr char kUntouched = '\x5a';
constexpr int kGuard = 3;  // elements past the capacity that must stay untouched

bool IsUntouched(const GroupEntry& entry) {
    const auto* bytes = reinterpret_cast<const char*>(&entry);
    for (size_t i = 0; i < sizeof entry; ++i) {
        if (bytes[i] != kUntouched) return false;
    }
    return true;
}

struct ServerCase {
    const char* what;
    int primary;  // records held of each kind
    int secondary;
    bool honest;
    // Scripts for the first exchanges (a lying server), in order.
    std::vector<ExchangeScript> exchanges;
};

ExchangeScript Page(int32_t total, int sent) {
    ExchangeScript script;
    script.total = total;
    script.sent = sent;
    return script;
}

class BoundedListing : public SettingsFixture {};

TEST_F(BoundedListing, NeverWritesPastTheCapacity) {
    const ServerCase cases[] = {
        {"honest: 45 primary and 5 secondary records", 45, 5, true, {}},
        {"only secondary records", 0, 3, true, {}},
        {"a page with more records than its Total", 45, 5, false, {Page(3, 20)}},
        {"a Total that grows with every page",
         45,
         5,
         false,
         {Page(25, 20), Page(45, 20), Page(65, 20), Page(85, 20)}},
        {"a Total far beyond what is sent", 45, 5, false, {Page(1000000, 20), Page(1000000, 0)}},
    };
    int host = 1;
    for (const ServerCase& c : cases) {
        const int held = c.primary + c.secondary;
        for (int capacity = 0; capacity <= held + 1; ++capacity) {
            SCOPED_TRACE(std::string(c.what) + ", capacity " + std::to_string(capacity));
            FakeDirectoryServer server(LoopbackAddress(8, host));
            server.SetHeld(QK_PRIMARY, c.primary);
            server.SetHeld(QK_SECONDARY, c.secondary);
            for (size_t i = 0; i < c.exchanges.size(); ++i) {
                server.SetExchange(static_cast<int>(i), c.exchanges[i]);
            }
            TOV_START_OR_SKIP(server);

            std::vector<GroupEntry> entries(static_cast<size_t>(capacity + kGuard));
            std::memset(entries.data(), kUntouched, entries.size() * sizeof(GroupEntry));
            int count = -1;
            int total = -1;
            const int result = TOVGetGroupListBounded(server.Address().c_str(), "n", entries.data(),
                                                      capacity, &count, &total);
            server.Stop();
            for (int i = capacity; i < capacity + kGuard; ++i) {
                EXPECT_TRUE(IsUntouched(entries[static_cast<size_t>(i)])) << "element " << i;
            }
            EXPECT_GE(count, 0);
            EXPECT_LE(count, capacity);
            if (!c.honest) {
                EXPECT_NE(result, TOV_RESULT_OK);
                continue;
            }
            EXPECT_EQ(total, held);
            EXPECT_EQ(result, capacity >= held ? TOV_RESULT_OK : TOV_RESULT_MORE_RECORDS);
            EXPECT_EQ(TOVGetLastFailure(nullptr, 0),
                      capacity >= held ? TOV_FAILURE_NONE : TOV_FAILURE_TOO_MANY_RECORDS);
            ASSERT_EQ(count, capacity < held ? capacity : held);
            // The records that fitted, in the order TOVGetGroupList gives them.
            for (int i = 0; i < count; ++i) {
                const bool primary = i < c.primary;
                EXPECT_EQ(
                    FieldText(entries[static_cast<size_t>(i)].Name),
                    RecordName(primary ? QK_PRIMARY : QK_SECONDARY, primary ? i : i - c.primary));
            }
            // A full array stops the paging: no page past the one that filled it.
            const int pagesOfFirstPass =
                capacity >= c.primary ? (c.primary + 19) / 20 : std::max(1, (capacity + 19) / 20);
            EXPECT_EQ(server.Exchanges().size(),
                      static_cast<size_t>((c.primary == 0 ? 1 : pagesOfFirstPass) +
                                          (c.secondary + 19) / 20));
        }
        ++host;
    }
}

// Refused arguments: result 1 at once, nothing connects, nothing is written.
TEST_F(BoundedListing, RefusesArgumentsItCannotUse) {
    FakeDirectoryServer server(LoopbackAddress(8, 20));
    server.SetHeld(QK_PRIMARY, 2);
    TOV_START_OR_SKIP(server);
    const std::string address = server.Address();
    GroupEntry entries[2];
    int count = -1;
    int total = -1;
    EXPECT_EQ(TOVGetGroupListBounded(address.c_str(), "n", entries, -1, &count, &total),
              TOV_RESULT_NO_SESSION);
    EXPECT_EQ(TOVGetLastFailure(nullptr, 0), TOV_FAILURE_BAD_ARGUMENTS);
    EXPECT_EQ(TOVGetGroupListBounded(address.c_str(), "n", nullptr, 2, &count, &total),
              TOV_RESULT_NO_SESSION);
    EXPECT_EQ(TOVGetGroupListBounded(address.c_str(), "n", entries, 2, nullptr, &total),
              TOV_RESULT_NO_SESSION);
    EXPECT_EQ(TOVGetGroupListBounded(nullptr, "n", entries, 2, &count, &total),
              TOV_RESULT_NO_SESSION);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(total, -1);
    EXPECT_EQ(server.Connections(), 0);

    // Capacity 0 with no array asks only how many there are.
    EXPECT_EQ(TOVGetGroupListBounded(address.c_str(), "n", nullptr, 0, &count, &total),
              TOV_RESULT_MORE_RECORDS);
    server.Stop();
    EXPECT_EQ(count, 0);
    EXPECT_EQ(total, 2);
}

}  // namespace
}  // namespace tov::test
