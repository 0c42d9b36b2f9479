#include "server/net/io_context_pool.h"

#include <chrono>
#include <system_error>

namespace tov::server {
namespace {

// Shorter than the usual deadlines of an exchange (the shortest, the wait
// for the client's end of a data connection, is 2 s by default).
constexpr auto kTickPeriod = std::chrono::milliseconds(250);

}  // namespace

void IoContextPool::Tick(Worker& worker) {
    worker.tick.expires_after(kTickPeriod);
    worker.tick.async_wait([&worker](std::error_code error) {
        if (!error) Tick(worker);
    });
}

IoContextPool::~IoContextPool() { Stop(); }

int IoContextPool::Start(int count, const Run& run, std::string& error) {
    m_workers.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>();
        Tick(*worker);
        try {
            worker->thread = std::thread([run, io = &worker->io] { run(*io); });
        } catch (const std::system_error& e) {
            error = e.what();
            break;
        }
        m_workers.push_back(std::move(worker));
    }
    return Size();
}

asio::io_context& IoContextPool::Next() {
    const size_t turn = m_next.fetch_add(1, std::memory_order_relaxed);
    return m_workers[turn % m_workers.size()]->io;
}

void IoContextPool::Stop() {
    for (auto& worker : m_workers) {
        worker->work.reset();
        worker->io.stop();
    }
    for (auto& worker : m_workers) {
        if (worker->thread.joinable()) worker->thread.join();
    }
    // The first loop goes first: the acceptor's pending work there may hold
    // a socket made for another loop, which must still exist.
    for (auto& worker : m_workers) worker.reset();
    m_workers.clear();
}

}  // namespace tov::server
