// The listening server: accepts clients on its address, serves each on a
// thread of its own up to a bound on their number, and stops cleanly.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/server_config.h"
#include "server/store_pool.h"

namespace tov::server {

class DirectoryServer {
public:
    DirectoryServer() = default;
    ~DirectoryServer();
    DirectoryServer(const DirectoryServer&) = delete;
    DirectoryServer& operator=(const DirectoryServer&) = delete;

    // Binds and starts accepting. False with a message when the address
    // cannot be used or the directory cannot be opened.
    bool Start(ServerConfig config, std::string& error);
    // The port bound (the chosen one when the configured port was 0).
    uint16_t Port() const { return m_port; }
    // Tells every client the server is going away, closes all connections
    // and waits for every thread. Safe to call more than once.
    void Stop();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void AcceptLoop();
    void ReapFinished(bool all);

    ServerConfig m_config;
    std::unique_ptr<StorePool> m_stores;
    int m_listen = -1;
    int m_stopRead = -1;
    int m_stopWrite = -1;
    uint16_t m_port = 0;
    std::thread m_acceptor;
    std::list<Worker> m_workers;
    std::mutex m_stopMutex;
};

// Parses "ADDR:PORT" (dotted IPv4, port 0..65535).
bool ParseListenAddress(const std::string& text, std::string& address, uint16_t& port);

}  // namespace tov::server
