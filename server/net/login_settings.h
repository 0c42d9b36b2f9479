// The login a server asks of new sessions, replaceable while it serves (a
// reload): each session takes a copy as it connects, so a live session
// keeps the login it was offered.
#pragma once

#include <mutex>
#include <utility>

#include "server/protocol/ftp_server_session.h"

namespace tov::server {

class LoginSettings {
public:
    explicit LoginSettings(Credentials credentials) : m_credentials(std::move(credentials)) {}

    Credentials Get() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_credentials;
    }
    void Set(Credentials credentials) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_credentials = std::move(credentials);
    }

private:
    mutable std::mutex m_mutex;
    Credentials m_credentials;
};

}  // namespace tov::server
