#include "server/descriptor_budget.h"

#include <gtest/gtest.h>

namespace tov::server {
namespace {

TEST(DescriptorBudgetTest, FitsTheClientsThatTheLimitHolds) {
    struct BudgetCase {
        int maxClients;
        uint64_t limit;
        int fit;
    };
    // Two threads: the server keeps 72 descriptors for itself.
    const BudgetCase cases[] = {
        {64, 20000, 64},
        {10000, 20000, 10000},  // idle clients need one each past 1024 transfers
        {20000, 20000, 20000 - 72 - 2 * 1024},
        {1000, 128, (128 - 72) / 3},  // few: room for every one to transfer
        {5000, 72 + 3 * 1024, 1024},
        {5000, 72 + 3 * 1024 + 1, 1025},
        {64, 72 + 2, 0},
        {64, 60, 0},
    };
    for (const BudgetCase& c : cases) {
        EXPECT_EQ(ClientsWithinDescriptors(c.maxClients, 2, c.limit), c.fit)
            << c.maxClients << " clients, limit " << c.limit;
    }
}

}  // namespace
}  // namespace tov::server
