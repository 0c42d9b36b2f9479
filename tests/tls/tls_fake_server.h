// A small FTPS fake server for the TLS tests, on OpenSSL: it serves one
// control connection on a thread of its own and plays one scenario, the
// well-behaved dialogue (AUTH TLS, handshake, USER, PASS, PBSZ, PROT, PASV,
// RETR with a one-record response over a TLS data connection) or one of
// its faults. Every wait is bounded, and it stops by itself.
//
// A recording relay can stand in front of it: the client talks to the
// relay's address, the relay passes the control connection on and keeps
// every byte of it (as a capture on the wire would), and the data listener
// binds the relay's address so that data connections reach the server.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovtest {

enum class TlsScenario {
    Good,                 // the whole dialogue; the record's Address is kFoundAddress
    RefuseAuth,           // AUTH TLS answered with 500
    GarbageAfter234,      // 234, then bytes that are no TLS record
    GarbageWith234,       // 234 and clear text in the same segment
    CutControlHandshake,  // 234, then the connection closes after the ClientHello
    CutDataHandshake,     // the data connection closes after its ClientHello
};

inline constexpr const char* kFoundAddress = "10.1.2.3";

class TlsFakeServer {
public:
    // Listens on address (the relay's address too when relayAddress is not
    // empty) with the certificate and key files given.
    TlsFakeServer(std::string address, std::string certFile, std::string keyFile,
                  TlsScenario scenario, std::string relayAddress = "", uint16_t port = 0);
    ~TlsFakeServer();
    TlsFakeServer(const TlsFakeServer&) = delete;
    TlsFakeServer& operator=(const TlsFakeServer&) = delete;

    // Where the client connects: the relay when there is one.
    const std::string& Address() const;
    uint16_t Port() const;
    // Joins the threads (the destructor does too).
    void Wait();

    // Command lines the server read (clear or decrypted), CR LF stripped.
    std::vector<std::string> Lines() const;
    // Every byte the relay passed from the client to the server.
    std::string Captured() const;
    // Whether the data connection's handshake resumed the control one's session.
    bool DataResumed() const { return m_dataResumed; }
    const std::string& Failure() const { return m_failure; }

private:
    void Serve(int control);
    void Relay(int listener);
    bool ServeData(SSL* control, int listener);
    void Record(const std::string& line);

    std::string m_address;
    std::string m_relayAddress;
    TlsScenario m_scenario;
    SSL_CTX* m_context = nullptr;
    int m_listenFd = -1;
    int m_relayFd = -1;
    uint16_t m_port = 0;
    uint16_t m_relayPort = 0;
    std::thread m_thread;
    std::thread m_relayThread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::string m_captured;
    std::atomic<bool> m_dataResumed{false};
    std::string m_failure;
};

}  // namespace tovtest
