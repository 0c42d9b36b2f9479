/*
 * Keeps one wait pending on a one-second timer; each expiry has the context log its left-out
 * counts and then waits again. Start and Stop dispatch to the timer's loop, so the stopped flag
 * needs no lock.
 */
#include "server/net/left_out_log_timer.h"

namespace tov::server {
namespace {

// The interval of the server's log rate limits.
constexpr auto kPeriod = std::chrono::seconds(1);

}  // namespace

LeftOutLogTimer::LeftOutLogTimer(asio::io_context& io, std::shared_ptr<const ServerContext> context)
    : m_context(std::move(context)), m_timer(io) {}

void LeftOutLogTimer::Start() {
    asio::dispatch(m_timer.get_executor(), [self = shared_from_this()] { self->Wait(); });
}

void LeftOutLogTimer::Stop() {
    asio::dispatch(m_timer.get_executor(), [self = shared_from_this()] {
        self->m_stopped = true;
        self->m_timer.cancel();
    });
}

void LeftOutLogTimer::Wait() {
    if (m_stopped) return;
    m_timer.expires_after(kPeriod);
    m_timer.async_wait([self = shared_from_this()](std::error_code error) {
        // An expiry already queued when Stop cancels arrives without an error; the flag catches
        // it.
        if (error || self->m_stopped) return;
        self->m_context->LogLeftOut(false);
        self->Wait();
    });
}

}  // namespace tov::server
