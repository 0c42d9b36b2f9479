#include "server/limits/descriptor_budget.h"

#include <gtest/gtest.h>

namespace tov::server {
namespace {

TEST(DescriptorBudgetTest, FitsTheClientsThatTheLimitHolds) {
    struct BudgetCase {
        uint64_t limit;
        int maxClients;
        int fit;
    };
    // Two threads: the server keeps these for itself.
    constexpr int kOwn = 72 + kMetricsDescriptors;
    const BudgetCase cases[] = {
        {20000, 64, 64},
        {20000, 10000, 10000},  // idle clients need one each past 1024 transfers
        {20000, 20000, 20000 - kOwn - 2 * 1024},
        {128, 1000, (128 - kOwn) / 3},  // few: room for every one to transfer
        {kOwn + 3 * 1024, 5000, 1024},
        {kOwn + 3 * 1024 + 1, 5000, 1025},
        {kOwn + 2, 64, 0},
        {60, 64, 0},
    };
    for (const BudgetCase& c : cases) {
        EXPECT_EQ(ClientsWithinDescriptors(c.maxClients, 2, c.limit), c.fit)
            << c.maxClients << " clients, limit " << c.limit;
    }
}

}  // namespace
}  // namespace tov::server
