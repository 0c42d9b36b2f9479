// Shared pieces of the tests that run the lookups against a directory
// server: the fake FTP server answering from a directory responder on the
// loopback address of each test, and starting it or skipping where port 21
// cannot be bound.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DllTovFtpCtrl.h"
#include "tests/support/directory_responder.h"
#include "tests/support/fake_ftp_server.h"

namespace tov::test {

using tov::test::Closing;
using tov::test::DialogueScript;
using tov::test::ExchangeScript;
using tov::test::ExchangeSeen;
using tov::test::MakeRecord;
using tov::test::RecordName;

// The fake FTP server serving every connection from one directory
// responder, from Start until Stop (the destructor stops it too).
class FakeDirectoryServer {
public:
    explicit FakeDirectoryServer(std::string address, uint16_t port = 21)
        : m_server(std::move(address), port) {}

    // Configure before Start.
    tov::test::DirectoryResponder& Directory() { return *m_directory; }
    void SetDialogue(const DialogueScript& dialogue) { m_directory->SetDialogue(dialogue); }
    void SetHeld(uint32_t kind, int count) { m_directory->SetHeld(kind, count); }
    void SetRecord(uint32_t kind, int index, const DirRecord& record) {
        m_directory->SetRecord(kind, index, record);
    }
    void SetExchange(int number, const ExchangeScript& script) {
        m_directory->SetExchange(number, script);
    }

    // False with errno set when the address could not be bound.
    bool Start() {
        if (!m_server.Listening()) {
            errno = m_server.ListenError();
            return false;
        }
        m_server.Play(tov::test::Script().Serve(m_directory),
                      tov::test::FakeFtpServer::kEveryConnection);
        return true;
    }
    void Stop() { m_server.Stop(); }

    std::string Address() const { return m_server.Address(); }
    uint16_t Port() const { return m_server.Port(); }
    int Connections() const { return m_server.ConnectionsAccepted(); }
    // Command words received, in order, and the arguments of USER.
    std::vector<std::string> Commands() const {
        std::vector<std::string> words;
        for (const std::string& line : m_server.AllLines())
            words.push_back(line.substr(0, line.find(' ')));
        return words;
    }
    std::vector<std::string> Users() const {
        std::vector<std::string> users;
        for (const std::string& line : m_server.AllLines()) {
            if (line.compare(0, 5, "USER ") == 0) users.push_back(line.substr(5));
        }
        return users;
    }
    std::vector<ExchangeSeen> Exchanges() const { return m_directory->Exchanges(); }
    // Names of the records sent, in order, over all exchanges.
    std::vector<std::string> SentNames() const { return m_directory->SentNames(); }
    // Empty when the server saw nothing wrong from its side.
    std::string Failure() const { return m_server.Failure(); }

private:
    std::shared_ptr<tov::test::DirectoryResponder> m_directory =
        std::make_shared<tov::test::DirectoryResponder>();
    tov::test::FakeFtpServer m_server;
};

// 127.41.suite.host: a loopback address per test, so tests run in parallel.
inline std::string LoopbackAddress(int suite, int host) {
    return "127.41." + std::to_string(suite) + "." + std::to_string(host);
}

// Scripts of one exchange that the case tables share: RETR answered 550,
// and a response of `sent` records that announces as many.
inline ExchangeScript Refused() {
    ExchangeScript script;
    script.retrReply = 550;
    return script;
}
inline ExchangeScript Sent(int sent) {
    ExchangeScript script;
    script.sent = sent;
    return script;
}

// Text of an entry field that may fill its width without a NUL.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

}  // namespace tov::test

// Starts server, or skips the test where binding port 21 is not permitted.
#define TOV_START_OR_SKIP(server)                                                           \
    do {                                                                                    \
        if (!(server).Start()) {                                                            \
            if (errno == EACCES || errno == EPERM) {                                        \
                GTEST_SKIP() << "binding port 21 on " << (server).Address()                 \
                             << " is not permitted here; run as root or inside an "         \
                                "unprivileged user and network namespace (unshare -rn)";    \
            }                                                                               \
            FAIL() << "cannot listen on " << (server).Address() << ": " << strerror(errno); \
        }                                                                                   \
    } while (0)
