/*
 * Each thread loops over one guess per connection: take the next turn, connect from the address
 * that turn maps to, go through the login dialogue with a wrong password, and close. The turn
 * counter is shared by all threads, so they walk one common sequence of addresses.
 */
#include "tests/soak/password_guessers.h"

#include <unistd.h>

#include <chrono>

#include "tests/soak/line_reader.h"
#include "tests/support/raw_ftp_client.h"

namespace tov::soak {
namespace {

// Longer than the throttle's longest delay, so that a slowed guess is
// still judged rather than given up.
constexpr std::chrono::milliseconds kReplyLimit{10'000};

// A partial send counts as failure, which ends the guess.
bool Send(int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

}  // namespace

PasswordGuessers::PasswordGuessers(std::string server, uint16_t port, int connections,
                                   int addresses)
    : m_server(std::move(server)), m_port(port), m_addresses(addresses) {
    for (int i = 0; i < connections; ++i) m_threads.emplace_back([this] { Guess(); });
}

PasswordGuessers::~PasswordGuessers() {
    m_stop = true;
    for (std::thread& thread : m_threads) thread.join();
}

std::string PasswordGuessers::Source(int64_t turn, int addresses) {
    const int64_t index = turn % addresses;
    return "127.28." + std::to_string(index / 254) + "." + std::to_string(index % 254 + 1);
}

void PasswordGuessers::Guess() {
    while (!m_stop) {
        // The turn is used up even when the connection fails.
        const int fd = test::ConnectFrom(Source(m_turn++, m_addresses), m_server, m_port, 1);
        if (fd < 0) continue;
        ++m_connections;
        // Each command is sent only after the expected reply to the step before, so a refused
        // greeting or login step is not counted as judged.
        if (NextLine(fd, m_stop, kReplyLimit).rfind("220 ", 0) == 0 && Send(fd, "USER aa\r\n") &&
            NextLine(fd, m_stop, kReplyLimit).rfind("331 ", 0) == 0 && Send(fd, "PASS wrong\r\n") &&
            NextLine(fd, m_stop, kReplyLimit).rfind("530 ", 0) == 0 && !m_stop) {
            ++m_judged;
        }
        close(fd);
    }
}

}  // namespace tov::soak
