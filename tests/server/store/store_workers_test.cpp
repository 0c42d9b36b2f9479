/*
 * Checks that StoreWorkers answers submitted lookups on its own threads, and that its waiting line
 * is bounded. Each StoreLookup pairs a request with a callback that receives the outcome. The
 * first test waits on a condition variable until all callbacks have run; the second has no worker
 * threads, so the state of the line is known at every step.
 */
#include "server/store/store_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/records/demo_directory.h"
#include "server/store/directory_open.h"
#include "tests/server/support/query_helpers.h"
#include "tests/server/support/server_test_support.h"

namespace tov::server {
namespace {

LookupRequest DemoRequest() {
    LookupRequest request;
    request.kind = QK_PRIMARY;
    request.query = test::IdKeyQuery("gw-01", "alpha");
    request.flags = QF_ID24 | QF_KEY32;
    request.maxCount = 1;
    return request;
}

// Lookups answered on the workers' threads, each once.
TEST(StoreWorkersTest, AnswersEachLookupOnceOnItsOwnThreads) {
    const std::string database = test::TestDatabaseOfThisTest();
    std::string error;
    const auto keeper = OpenDirectory(database, error);
    ASSERT_NE(keeper, nullptr) << error;
    ASSERT_TRUE(StoreRecords(*keeper, DemoRecords(), error)) << error;
    StorePool stores(database);
    // The line holds 16 lookups and only 8 are submitted, so no Submit can be refused however slow
    // the two workers are.
    StoreWorkers workers(stores, 2, 16);

    std::mutex mutex;
    std::condition_variable answered;
    int answers = 0;
    int found = 0;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere{true};
    std::vector<std::shared_ptr<StoreLookup>> lookups;
    for (int i = 0; i < 8; ++i) {
        lookups.push_back(std::make_shared<StoreLookup>(
            DemoRequest(), [&](bool ok, DirectoryPage page, const std::string& /*error*/) {
                if (std::this_thread::get_id() == caller) elsewhere = false;
                std::lock_guard<std::mutex> lock(mutex);
                ++answers;
                if (ok && page.total == 1) ++found;
                // Notifying under the mutex keeps the waiting test from leaving, and destroying
                // the condition variable, before this call is made.
                answered.notify_all();
            }));
        ASSERT_TRUE(workers.Submit(lookups.back()));
    }
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also catches answers that came before the wait began. The time limit turns a
    // lost answer into a failure instead of a hang.
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(10), [&] { return answers == 8; }));
    EXPECT_EQ(found, 8);
    EXPECT_TRUE(elsewhere);
}

// With every worker busy (here: none at all), lookups wait up to the bound;
// those given up on make room and are never answered.
TEST(StoreWorkersTest, BoundsTheWaitingLookupsAndDropsThoseGivenUp) {
    StorePool stores(test::TestDatabaseOfThisTest());
    // Declared outside the block so that it outlives the workers; the check at the end then also
    // covers callbacks run during their destruction.
    std::atomic<int> answers{0};
    {
        StoreWorkers workers(stores, 0, 2);
        const auto lookup = [&] {
            return std::make_shared<StoreLookup>(
                DemoRequest(), [&](bool, DirectoryPage, const std::string&) { ++answers; });
        };
        const auto first = lookup();
        EXPECT_TRUE(workers.Submit(first));
        EXPECT_TRUE(workers.Submit(lookup()));
        EXPECT_FALSE(workers.Submit(lookup()));
        // The first two lookups filled the bound of 2 and the third was refused. Abandoning one
        // leaves a single live lookup, so the next fits.
        first->Abandon();
        EXPECT_TRUE(workers.Submit(lookup()));
    }
    EXPECT_EQ(answers, 0);
}

}  // namespace
}  // namespace tov::server
