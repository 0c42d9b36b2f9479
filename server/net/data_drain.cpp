#include "server/net/data_drain.h"

namespace tov::server {
namespace {

// A client that keeps sending on a data connection is not waited for.
constexpr size_t kMaxDroppedBytes = size_t{64} * 1024;

}  // namespace

DataDrain::DataDrain(asio::ip::tcp::socket socket, Milliseconds wait)
    : m_socket(std::move(socket)), m_deadline(m_socket.get_executor()), m_wait(wait) {}

// The TLS stream keeps its socket; m_socket stays closed.
DataDrain::DataDrain(std::unique_ptr<TlsStream> tls, Milliseconds wait)
    : m_tls(std::move(tls)),
      m_socket(m_tls->get_executor()),
      m_deadline(m_tls->get_executor()),
      m_wait(wait) {}

void DataDrain::Start() {
    m_deadline.expires_after(m_wait);
    m_deadline.async_wait([self = shared_from_this()](std::error_code error) {
        if (!error) self->CloseNow();
    });
    if (m_tls != nullptr) {
        // Done once the client's close_notify came, or its connection ended.
        m_tls->async_shutdown([self = shared_from_this()](std::error_code) { self->CloseNow(); });
        return;
    }
    ReadNext();
}

void DataDrain::ReadNext() {
    m_socket.async_read_some(asio::buffer(m_buffer),
                             [self = shared_from_this()](std::error_code error, size_t length) {
                                 self->m_dropped += length;
                                 if (error || self->m_dropped > kMaxDroppedBytes) {
                                     self->CloseNow();
                                     return;
                                 }
                                 self->ReadNext();
                             });
}

void DataDrain::CloseNow() {
    std::error_code ignored;
    (void)m_socket.close(ignored);
    if (m_tls != nullptr) (void)m_tls->lowest_layer().close(ignored);
    m_deadline.cancel();
}

}  // namespace tov::server
