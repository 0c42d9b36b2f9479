/*
 * Runs the server side of one FTPS session on a background thread, steered by the scenario given
 * at construction. The constructor loads the certificate, opens the listener and starts the
 * thread, which accepts one control connection and hands it to Serve. Serve speaks clear text
 * until AUTH TLS, then either plays a fault or goes on over TLS, calling ServeData for each RETR.
 * An optional second thread runs Relay, which sits between client and server and keeps what the
 * client sent. The recorded lines and captured bytes are shared with the caller under m_mutex, and
 * are complete only once Wait has joined the threads.
 */
#include "tests/tls/tls_fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "query/peer_formats.h"
#include "query/query_formats.h"

namespace tovtest {
namespace {

// Bounds each accept, each later receive on an accepted socket and each poll of the relay. Keep it
// a multiple of 1000, since the receive timeout is set in whole seconds: 5000 gives 5.
constexpr int kWaitMillis = 5000;

// Listens on address at *port (0: any), which then holds the port taken.
int Listen(const std::string& address, uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(*port);
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    const int one = 1;
    // Lets a fixed port be bound again while connections of an earlier run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t length = sizeof where;
    // The order matters: fd is tested before it is used, and getsockname comes last because the
    // kernel picks the port at bind when *port was 0.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(where.sin_port);
    return fd;
}

// Accepts within kWaitMillis; the connection gets a receive timeout as well.
int AcceptWithin(int listener) {
    pollfd entry{listener, POLLIN, 0};
    if (poll(&entry, 1, kWaitMillis) != 1) return -1;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    timeval timeout{kWaitMillis / 1000, 0};
    // With this timeout a silent client makes recv and SSL_read fail after 5 seconds, which is
    // what ends the read loops of Serve, ServeData and Drain.
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE. A failed send is
// ignored, as the next read notices the lost connection.
void SendText(int fd, const std::string& text) {
    (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// One clear line, byte by byte, so that nothing after it is taken.
bool ReadClearLine(int fd, std::string* line) {
    line->clear();
    char c = 0;
    // SSL_accept reads from the same descriptor later, so a ClientHello sent right behind the line
    // must stay in the socket. A larger recv could swallow its first bytes.
    while (recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') {
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return true;
        }
        *line += c;
        // Gives up at 4097 characters without a line feed. The partial text stays in *line, and
        // callers use it only when the result is true.
        if (line->size() > 4096) return false;
    }
    return false;
}

// Reads until the client closes or the wait runs out.
void Drain(int fd) {
    char buffer[4096];
    // Closing a socket with unread bytes makes TCP reset it, which could discard a reply the
    // client has not read yet. Callers therefore drain before they return and the socket is
    // closed.
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
}

// Cuts the decrypted stream into lines and keeps what is left over for the next call, so pipelined
// commands that arrive in one read still come out one by one. It borrows the SSL, which must
// outlive it.
class TlsLines {
public:
    explicit TlsLines(SSL* ssl) : m_ssl(ssl) {}
    bool Next(std::string* line) {
        for (;;) {
            const size_t end = m_pending.find('\n');
            if (end != std::string::npos) {
                *line = m_pending.substr(0, end);
                if (!line->empty() && line->back() == '\r') line->pop_back();
                // With "PBSZ 0\r\nPROT P\r\n" pending, the line feed is at 7: the line becomes
                // "PBSZ 0", eight characters go, and "PROT P\r\n" waits for the next call.
                m_pending.erase(0, end + 1);
                return true;
            }
            char buffer[2048];
            const int got = SSL_read(m_ssl, buffer, sizeof buffer);
            // Close, timeout and TLS error all end the dialogue here, and an unfinished line is
            // dropped.
            if (got <= 0) return false;
            m_pending.append(buffer, static_cast<size_t>(got));
        }
    }

private:
    SSL* m_ssl;
    std::string m_pending;
};

void SendTls(SSL* ssl, const std::string& text) {
    (void)SSL_write(ssl, text.data(), static_cast<int>(text.size()));
}

std::string PasvReply(const std::string& address, uint16_t port) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    char text[96];
    std::snprintf(text, sizeof text, "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)\r\n", a, b, c,
                  d, port / 256u, port % 256u);
    return text;
}

}  // namespace

TlsFakeServer::TlsFakeServer(std::string address, std::string certFile, std::string keyFile,
                             TlsScenario scenario, std::string relayAddress, uint16_t port)
    : m_address(std::move(address)), m_relayAddress(std::move(relayAddress)), m_scenario(scenario) {
    m_context = SSL_CTX_new(TLS_server_method());
    if (m_context == nullptr ||
        SSL_CTX_use_certificate_chain_file(m_context, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        // On this return and the next no thread has been started, so Wait returns at once and the
        // destructor frees just what was opened.
        m_failure = "certificate or key not usable";
        return;
    }
    m_port = port;
    m_listenFd = Listen(m_address, &m_port);
    if (m_listenFd < 0) {
        m_failure = "cannot listen on " + m_address;
        return;
    }
    if (!m_relayAddress.empty()) {
        // Must follow the server's own Listen: Relay connects to m_port, which holds the real port
        // only after that call.
        m_relayFd = Listen(m_relayAddress, &m_relayPort);
        m_relayThread = std::thread([this] { Relay(m_relayFd); });
    }
    m_thread = std::thread([this] {
        const int control = AcceptWithin(m_listenFd);
        if (control < 0) {
            m_failure = "no control connection";
            return;
        }
        Serve(control);
        close(control);
    });
}

TlsFakeServer::~TlsFakeServer() {
    // Both threads use the descriptors and the context, so they are joined before anything is
    // released.
    Wait();
    if (m_listenFd >= 0) close(m_listenFd);
    if (m_relayFd >= 0) close(m_relayFd);
    if (m_context != nullptr) SSL_CTX_free(m_context);
}

const std::string& TlsFakeServer::Address() const {
    return m_relayAddress.empty() ? m_address : m_relayAddress;
}

uint16_t TlsFakeServer::Port() const { return m_relayAddress.empty() ? m_port : m_relayPort; }

void TlsFakeServer::Wait() {
    if (m_thread.joinable()) m_thread.join();
    if (m_relayThread.joinable()) m_relayThread.join();
}

std::vector<std::string> TlsFakeServer::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::string TlsFakeServer::Captured() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_captured;
}

void TlsFakeServer::Record(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(line);
}

void TlsFakeServer::Serve(int control) {
    SendText(control, "220 fake ftps\r\n");
    std::string line;
    if (!ReadClearLine(control, &line)) return;
    Record(line);
    if (line != "AUTH TLS") {
        SendText(control, "530 AUTH TLS first\r\n");
        Drain(control);
        return;
    }
    switch (m_scenario) {
        // Goes on recording after the refusal, so that a client which fell back to a login in
        // clear would show up in Lines.
        case TlsScenario::RefuseAuth:
            SendText(control, "500 AUTH not understood\r\n");
            while (ReadClearLine(control, &line)) Record(line);
            return;
        case TlsScenario::GarbageAfter234:
            SendText(control, "234 go ahead\r\n");
            // The pause makes it likely that the client reads the 234 by itself and meets the
            // garbage only in its handshake.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            SendText(control, "this is no TLS record\r\n");
            Drain(control);
            return;
        case TlsScenario::GarbageWith234:
            SendText(control, "234 go ahead\r\n331 injected in clear\r\n");
            Drain(control);
            return;
        case TlsScenario::CutControlHandshake: {
            SendText(control, "234 go ahead\r\n");
            // Waits for the first bytes of the handshake, so the client is already inside it when
            // the caller closes the socket.
            char hello[512];
            (void)recv(control, hello, sizeof hello, 0);
            return;
        }
        case TlsScenario::Good:
        case TlsScenario::CutDataHandshake:
            break;
    }
    SendText(control, "234 go ahead\r\n");
    SSL* ssl = SSL_new(m_context);
    SSL_set_fd(ssl, control);
    if (SSL_accept(ssl) != 1) {
        // The client refused the certificate: it must say nothing more.
        SSL_free(ssl);
        Drain(control);
        return;
    }
    TlsLines lines(ssl);
    int dataListener = -1;
    while (lines.Next(&line)) {
        Record(line);
        const std::string verb = line.substr(0, 4);
        if (verb == "USER") {
            SendTls(ssl, "331 password\r\n");
        } else if (verb == "PASS") {
            SendTls(ssl, "230 logged in\r\n");
        } else if (verb == "PBSZ" || verb == "PROT") {
            SendTls(ssl, "200 ok\r\n");
        } else if (verb == "PASV") {
            // A repeated PASV replaces the earlier listener, so at most one is open at a time.
            if (dataListener >= 0) close(dataListener);
            uint16_t dataPort = 0;
            dataListener = Listen(Address(), &dataPort);
            SendTls(ssl, PasvReply(Address(), dataPort));
        } else if (verb == "RETR") {
            SendTls(ssl, "150 sending\r\n");
            // The client may connect before this accept: the kernel holds the connection in the
            // listener's backlog. With no PASV before, the listener is -1 and the answer is 426.
            const bool sent = ServeData(ssl, dataListener);
            SendTls(ssl, sent ? "226 done\r\n" : "426 cut\r\n");
        } else {
            SendTls(ssl, "500 unknown\r\n");
        }
    }
    if (dataListener >= 0) close(dataListener);
    SSL_free(ssl);
}

bool TlsFakeServer::ServeData(SSL* /*control*/, int listener) {
    const int data = listener < 0 ? -1 : AcceptWithin(listener);
    if (data < 0) return false;
    if (m_scenario == TlsScenario::CutDataHandshake) {
        char hello[512];
        (void)recv(data, hello, sizeof hello, 0);
        close(data);
        return false;
    }
    // Made from the same context as the control connection, which is what lets a ticket issued
    // there be accepted here.
    SSL* ssl = SSL_new(m_context);
    SSL_set_fd(ssl, data);
    bool sent = false;
    if (SSL_accept(ssl) == 1) {
        m_dataResumed = SSL_session_reused(ssl) == 1;
        tov::DirRecord record{};
        std::snprintf(record.Address, sizeof record.Address, "%s", kFoundAddress);
        uint8_t response[tov::kQueryHeaderSize + tov::kWireRecordSize];
        tov::EncodeResponseHeader(response, tov::QK_PRIMARY << 16, 1, 0, 1, 0x33);
        tov::EncodeDirRecord(response + tov::kQueryHeaderSize, record, 0x33);
        sent = SSL_write(ssl, response, sizeof response) == static_cast<int>(sizeof response);
        SSL_shutdown(ssl);
        char rest[64];
        // After the close_notify, waits for the client to finish, so that the close below does not
        // reset the connection under data still on its way.
        while (SSL_read(ssl, rest, sizeof rest) > 0) {
        }
    }
    SSL_free(ssl);
    close(data);
    return sent;
}

void TlsFakeServer::Relay(int listener) {
    const int client = AcceptWithin(listener);
    if (client < 0) return;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(m_port);
    inet_pton(AF_INET, m_address.c_str(), &where.sin_addr);
    if (connect(server, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        close(server);
        close(client);
        return;
    }
    // Bounds the relay as a whole. A poll begun just before the end can add its own 5 seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[16384];
    while (std::chrono::steady_clock::now() < end) {
        if (poll(both, 2, kWaitMillis) <= 0) break;
        // Any event counts, a hangup or an error too, so that recv gets to report the end of the
        // connection.
        if (both[0].revents != 0) {
            const ssize_t got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Stored before it is passed on, so whatever reached the server is already in the
                // capture. The other direction is forwarded without being kept.
                m_captured.append(buffer, static_cast<size_t>(got));
            }
            SendText(server, std::string(buffer, static_cast<size_t>(got)));
        }
        if (both[1].revents != 0) {
            const ssize_t got = recv(server, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            SendText(client, std::string(buffer, static_cast<size_t>(got)));
        }
    }
    close(server);
    close(client);
}

}  // namespace tovtest
