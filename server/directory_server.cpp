/*
 * Runs the listening side of the server. Start checks that a store opens, creates the stop pipe
 * and the listening socket, and then launches the acceptor thread, which gives accepted clients a
 * worker thread each until the limit is reached. The acceptor and the workers share the read end
 * of the stop pipe, so the one byte Stop writes reaches them together. Only the acceptor touches
 * m_workers until Stop has joined it, which is why the list has no lock.
 */
#include "server/directory_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/client_connection.h"

namespace tov::server {

// Splits at the last colon. The address output is written before it is checked, so it may have
// changed on failure; the port is set only on success.
bool ParseListenAddress(const std::string& text, std::string& address, uint16_t& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    address = text.substr(0, colon);
    const std::string portText = text.substr(colon + 1);
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
    // Digits only, because strtol would also take signs and leading spaces. Five digits cap the
    // value at 99999, so strtol cannot overflow and 65536 to 99999 are refused below.
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long value = std::strtol(portText.c_str(), nullptr, 10);
    if (value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

DirectoryServer::~DirectoryServer() { Stop(); }

bool DirectoryServer::Start(ServerConfig config, std::string& error) {
    m_config = std::move(config);
    std::string storeError;
    m_stores = std::make_unique<StorePool>(m_config.database);
    // Opening one store up front proves the directory is usable.
    std::unique_ptr<DirectoryStore> first = m_stores->Take(storeError);
    if (first == nullptr) {
        error = "cannot open the directory: " + storeError;
        return false;
    }
    m_stores->Give(std::move(first));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_config.port);
    if (inet_pton(AF_INET, m_config.listenAddress.c_str(), &address.sin_addr) != 1) {
        error = "not an IPv4 address: " + m_config.listenAddress;
        return false;
    }
    // Created before the acceptor starts, since its poll and the workers are handed the read end.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    m_stopRead = pipeFds[0];
    m_stopWrite = pipeFds[1];

    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    if (m_listen < 0 || setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        bind(m_listen, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listen, 64) != 0) {
        // The message is built before Stop runs, because the close calls there may overwrite
        // errno.
        error = "cannot listen on " + m_config.listenAddress + ":" + std::to_string(m_config.port) +
                ": " + std::strerror(errno);
        Stop();
        return false;
    }
    // With configured port 0 the kernel picks one, so the bound address is read back to learn it.
    socklen_t length = sizeof address;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last: the loop reads the descriptors without a lock, so they must already be set.
    m_acceptor = std::thread([this] { AcceptLoop(); });
    return true;
}

void DirectoryServer::AcceptLoop() {
    pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_stopRead, POLLIN, 0}};
    for (;;) {
        ReapFinished(false);
        fds[0].revents = fds[1].revents = 0;
        // Wake now and then to reap finished threads even when nobody connects.
        const int ready = poll(fds, 2, 1000);
        // An interrupted poll is not fatal; with revents cleared above it falls through to the
        // next round.
        if (ready < 0 && errno != EINTR) break;
        // Looked at before the listener, so a waiting connection is not accepted once a stop was
        // asked for.
        if ((fds[1].revents & POLLIN) != 0) break;
        if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;

        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int client =
            accept4(m_listen, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (client < 0) continue;
        if (m_workers.size() >= static_cast<size_t>(m_config.maxClients)) {
            static const char kBusy[] = "421 Too many connections, try again later\r\n";
            // MSG_DONTWAIT keeps a slow peer from stalling the acceptor, and MSG_NOSIGNAL turns a
            // closed peer into an error instead of SIGPIPE.
            send(client, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            close(client);
            WriteLog(m_config, "connection refused: " + std::to_string(m_config.maxClients) +
                                   " clients already connected");
            continue;
        }
        // Shared by the worker entry and its thread. The thread sets it as its last act, so
        // joining after seeing it true hardly waits.
        auto done = std::make_shared<std::atomic<bool>>(false);
        Worker worker;
        worker.done = done;
        worker.thread = std::thread([this, client, peer, done] {
            ServeClient(client, peer, m_config, *m_stores, m_stopRead);
            done->store(true);
        });
        m_workers.push_back(std::move(worker));
    }
}

// Without `all`, joins only threads that have flagged their end, so the acceptor is not held up by
// a client still being served.
void DirectoryServer::ReapFinished(bool all) {
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (all || it->done->load()) {
            it->thread.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

// The order matters: wake everyone, join the acceptor so that no worker can be added, join the
// workers, and only then close the descriptors and drop the pool they use. A repeated call finds
// descriptors of -1 and an empty list, and does nothing.
void DirectoryServer::Stop() {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    if (m_stopWrite >= 0) {
        const char byte = 1;
        // Never read: the pipe stays readable, so every wait sees the stop.
        [[maybe_unused]] const ssize_t written = write(m_stopWrite, &byte, 1);
    }
    if (m_acceptor.joinable()) m_acceptor.join();
    ReapFinished(true);
    for (int* fd : {&m_listen, &m_stopRead, &m_stopWrite}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    m_stores.reset();
}

}  // namespace tov::server
