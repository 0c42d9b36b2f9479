// Writes, once a second on one serving loop, the counts of log lines left
// out (log_rate_limit.h) in an interval that ended with no line after it,
// so that a flood that stops is still counted in the log within seconds.
#pragma once

#include <asio.hpp>
#include <memory>

#include "server/net/server_context.h"

namespace tov::server {

class LeftOutLogTimer : public std::enable_shared_from_this<LeftOutLogTimer> {
public:
    LeftOutLogTimer(asio::io_context& io, std::shared_ptr<const ServerContext> context);
    void Start();
    // From any thread; the loop lets go of it soon after.
    void Stop();

private:
    void Wait();

    std::shared_ptr<const ServerContext> m_context;
    asio::steady_timer m_timer;
    bool m_stopped = false;
};

}  // namespace tov::server
