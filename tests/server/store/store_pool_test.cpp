/*
 * Checks how a StorePool hands out directory connections, keeps returned ones up to a bound and
 * closes the rest. The fixture fills a database and holds its own connection to it, and each test
 * builds a pool on the same location. TakeMany holds many connections at once and puts each to
 * use; the tests then give them back and look at the idle count, the identity of reused
 * connections or SQLite's memory use. The last test runs Take and Give from several threads.
 */
#include "server/store/store_pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "server/store/directory_open.h"
#include "tests/server/support/server_test_support.h"

namespace tov::server {
namespace {

class StorePoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Holds the in-memory database open while pool connections come and go.
        keeper = OpenDirectory(location, error);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on
        // keeper.
        ASSERT_NE(keeper, nullptr) << error;
        ASSERT_TRUE(StoreRecords(*keeper, test::Group(QK_PRIMARY, "g", 50), error)) << error;
    }
    // Opens `count` connections through the pool, each answering a query.
    std::vector<std::unique_ptr<DirectoryConnection>> TakeMany(StorePool& pool, int count) {
        std::vector<std::unique_ptr<DirectoryConnection>> taken;
        taken.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            // Nothing is given back inside the loop, so every connection taken is a different one.
            taken.push_back(pool.Take(error));
            EXPECT_NE(taken.back(), nullptr) << error;
            DirectoryPage page;
            // The query makes the connection read database pages, without which the burst test
            // would have little memory to measure.
            EXPECT_TRUE(taken.back()->FindPage(QK_PRIMARY, test::NameQuery("g"), QF_NAME, 0, 20,
                                               page, error));
        }
        return taken;
    }

    std::string location = test::TestDatabaseOfThisTest();
    std::string error;
    std::unique_ptr<DirectoryConnection> keeper;
};

TEST_F(StorePoolTest, KeepsAtMostItsBoundAndClosesWhatIsGivenBackBeyondIt) {
    StorePool pool(location, 2);
    std::vector<std::unique_ptr<DirectoryConnection>> taken = TakeMany(pool, 5);
    // Kept only for comparing addresses, because the owning pointers are moved away below.
    const DirectoryConnection* first = taken[0].get();
    const DirectoryConnection* second = taken[1].get();
    // Given back in order, the first two fill the bound of 2 and the other three are closed.
    for (auto& store : taken) pool.Give(std::move(store));
    EXPECT_EQ(pool.IdleCount(), 2u);
    // The kept ones come back first, the most recently given first.
    EXPECT_EQ(pool.Take(error).get(), second);
    EXPECT_EQ(pool.IdleCount(), 1u);
    std::unique_ptr<DirectoryConnection> again = pool.Take(error);
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(pool.IdleCount(), 0u);
    // Then new ones open.
    EXPECT_NE(pool.Take(error), nullptr) << error;
    // Giving back null must be accepted and must not count as an idle connection.
    pool.Give(nullptr);
    EXPECT_EQ(pool.IdleCount(), 0u);
}

TEST_F(StorePoolTest, LoweringTheBoundClosesTheSurplusAtOnce) {
    StorePool pool(location, 8);
    for (auto& store : TakeMany(pool, 6)) pool.Give(std::move(store));
    EXPECT_EQ(pool.IdleCount(), 6u);
    pool.SetMaxIdle(1);
    EXPECT_EQ(pool.IdleCount(), 1u);
    pool.SetMaxIdle(0);
    EXPECT_EQ(pool.IdleCount(), 0u);
    // With a bound of 0 the connection taken here is closed as soon as it comes back.
    pool.Give(pool.Take(error));
    EXPECT_EQ(pool.IdleCount(), 0u);
}

TEST_F(StorePoolTest, MemoryOfABurstIsReleasedWhenItIsOver) {
    // A file database, where every connection has a page cache of its own.
    const std::string file = ::testing::TempDir() + "/tovdird-pool-burst.sqlite";
    for (const char* suffix : {"", "-wal", "-shm"}) (void)std::remove((file + suffix).c_str());
    location = file;
    // Replacing keeper closes the connection to the in-memory database that SetUp filled.
    keeper = OpenDirectory(location, error);
    ASSERT_NE(keeper, nullptr) << error;
    ASSERT_TRUE(StoreRecords(*keeper, test::Group(QK_PRIMARY, "g", 2000), error)) << error;

    StorePool pool(location, 2);
    // The counter covers the whole process, so the baseline is read after keeper and the pool
    // exist.
    const sqlite3_int64 before = sqlite3_memory_used();
    std::vector<std::unique_ptr<DirectoryConnection>> burst = TakeMany(pool, 40);
    const sqlite3_int64 during = sqlite3_memory_used();
    for (auto& store : burst) pool.Give(std::move(store));
    const sqlite3_int64 after = sqlite3_memory_used();
    ASSERT_GT(during, before);
    // Two of forty connections stay: well under a quarter of the burst's memory.
    EXPECT_LT(after - before, (during - before) / 4)
        << "before " << before << ", during " << during << ", after " << after;
}

TEST_F(StorePoolTest, ThreadsShareItSafely) {
    StorePool pool(location, 3);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Each thread has its own error text, as writing to the fixture's one from several
            // threads would be a data race.
            std::string threadError;
            for (int i = 0; i < 50; ++i) {
                std::unique_ptr<DirectoryConnection> store = pool.Take(threadError);
                DirectoryPage page;
                // The null test comes first, so a failed Take is counted without being
                // dereferenced.
                if (store == nullptr ||
                    !store->FindPage(QK_PRIMARY, test::NameQuery("g"), QF_NAME, 0, 5, page,
                                     threadError) ||
                    page.total != 50) {
                    ++failures;
                }
                pool.Give(std::move(store));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // The exact number depends on timing: threads that happened to run one after another would
    // leave a single connection.
    EXPECT_LE(pool.IdleCount(), 3u);
}

}  // namespace
}  // namespace tov::server
