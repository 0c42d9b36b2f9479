#include "server/io_context_pool.h"

#include <system_error>

namespace tov::server {

IoContextPool::~IoContextPool() { Stop(); }

int IoContextPool::Start(int count, const Run& run, std::string& error) {
    m_workers.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>();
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
