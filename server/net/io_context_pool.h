// The serving threads: each runs an event loop of its own, and each
// connection lives on one of them for its whole life. A connection's sockets
// and timers never see another thread, so handing work between threads (and
// waking them for it) happens only when the acceptor gives a new connection
// to its thread.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tov::server {

class IoContextPool {
public:
    using Run = std::function<void(asio::io_context&)>;

    IoContextPool() = default;
    ~IoContextPool();
    IoContextPool(const IoContextPool&) = delete;
    IoContextPool& operator=(const IoContextPool&) = delete;

    // Starts up to `count` threads, each running `run` on a loop of its own.
    // Returns how many started; `error` says why the others did not.
    int Start(int count, const Run& run, std::string& error);
    int Size() const { return static_cast<int>(m_workers.size()); }
    // The loop of the first thread, which the acceptor runs on.
    asio::io_context& First() { return m_workers.front()->io; }
    // The loops in turn, for new connections; from any thread.
    asio::io_context& Next();
    // Lets every loop end and waits for its thread.
    void Stop();

private:
    struct Worker {
        // One thread per loop: Asio need not wake other threads for its work.
        Worker() : io(1), work(asio::make_work_guard(io)), tick(io) {}
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work;
        asio::steady_timer tick;
        std::thread thread;
    };

    // Every loop keeps one timer due within a fraction of a second. A timer
    // that becomes the earliest of its loop reprograms the loop's timer
    // descriptor, a system call; the per-exchange deadlines (the passive
    // listener's, the end of the data connection's) are set and cancelled
    // thousands of times a second, and behind the tick they never are the
    // earliest. An idle loop wakes a few times a second for it.
    static void Tick(Worker& worker);

    std::vector<std::unique_ptr<Worker>> m_workers;
    std::atomic<size_t> m_next{0};
};

}  // namespace tov::server
