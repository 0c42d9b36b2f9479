// The threads that talk to the database, apart from the serving threads: a
// lookup is handed to them and its answer comes back by a callback, so a
// database that hangs holds these threads, never a connection's. There are
// as many as the pool keeps connections. A lookup given up on (its deadline
// passed, its client left) is dropped if it has not started, and the call
// in progress is interrupted if it has, so that its thread comes free.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/store/directory_source.h"
#include "server/store/store_pool.h"

namespace tov::server {

// One lookup on its way through the workers. A worker calls `done` once with
// the answer, on its own thread, unless the lookup was given up before; an
// answer racing with Abandon may still come, and the owner ignores it.
class StoreLookup {
public:
    using Done = std::function<void(bool found, DirectoryPage page, std::string error)>;

    StoreLookup(const LookupRequest& request, Done done)
        : m_request(request), m_done(std::move(done)) {}

    // Gives up, interrupting the call in progress. From any thread.
    void Abandon();

private:
    friend class StoreWorkers;
    // Marks the lookup running on `store`; false when it was given up.
    bool Begin(DirectoryConnection* store);
    // Marks the call on the store over; false when it was given up.
    bool End();
    bool Abandoned();

    const LookupRequest m_request;
    Done m_done;
    std::mutex m_mutex;
    bool m_abandoned = false;
    DirectoryConnection* m_running = nullptr;  // the store a call is on
};

class StoreWorkers {
public:
    // Starts `count` threads that borrow their connections from `stores`;
    // at most `maxQueued` lookups wait for them.
    StoreWorkers(StorePool& stores, size_t count, size_t maxQueued);
    ~StoreWorkers();
    StoreWorkers(const StoreWorkers&) = delete;
    StoreWorkers& operator=(const StoreWorkers&) = delete;

    // Queues the lookup; false when the queue is full (or stopping), and
    // then `done` is never called.
    bool Submit(const std::shared_ptr<StoreLookup>& lookup);
    size_t Threads() const { return m_threads.size(); }
    // Gives up every lookup, waiting or running, and waits for the threads.
    void Stop();

private:
    void Work();
    void Run(StoreLookup& lookup);

    StorePool& m_stores;
    const size_t m_maxQueued;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<StoreLookup>> m_queue;
    std::vector<std::shared_ptr<StoreLookup>> m_active;  // running, for Stop
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace tov::server
