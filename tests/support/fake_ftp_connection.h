// One control connection of the fake FTP server, with its data listener and
// data connections, and the faults of the server's options applied to
// everything sent on them. Used by the script player and the Serve step.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fake_ftp_server.h"

namespace tov::test {

int64_t NowMillis();
void CloseFd(int& fd);
// Waits until fd is readable: 1, or 0 on timeout, -1 when the run must end.
int WaitReadable(int fd, int millis, const std::atomic<bool>& stop, int64_t deadline);
// A listening (or, with listenToo false, merely bound) socket on address:port.
int OpenSocket(const std::string& address, uint16_t port, bool listenToo, uint16_t* boundPort);

class FakeConnection {
public:
    enum class Sent {
        Whole,     // every byte went out
        Cut,       // a budget ran out: the connection was cut there
        Silenced,  // a budget ran out: the server says nothing more anywhere
        Failed,    // the client is gone
    };

    FakeConnection(int control, const std::string& address, const FakeFtpServer::Options& options,
                   const std::atomic<bool>& stop, int64_t deadline);
    ~FakeConnection();
    FakeConnection(const FakeConnection&) = delete;
    FakeConnection& operator=(const FakeConnection&) = delete;

    // Control text within the control budget (cut once it is reached).
    Sent SendControl(const std::string& text);
    // Data text within the data budget: the connection that would carry the
    // first byte past it is cut there, once; later ones carry all they get.
    Sent SendData(const std::string& text);

    // One line from the client, CR LF stripped: 1, 0 at end of stream, -1 on
    // timeout or error. Bytes after it are kept for the next line.
    int ReadLine(std::string* line, int waitMillis);
    // Keeps whatever the client sends for later reads until `millis` pass or
    // the client closes (false then, or when the run must end).
    bool HoldSilent(int millis);

    // A new data listener whose port has three digits in both halves, so
    // that every 227 line of one address has the same length. With
    // listenToo false the port is only bound: connections are refused.
    bool OpenDataPort(bool listenToo);
    // The 227 line naming the data port in `wording` ("%s" for the numbers).
    std::string PasvLine(const std::string& wording, const std::string& hostNumbers) const;
    bool AcceptData(int waitMillis);
    // Ends the data connection from the server's side (FIN) and keeps it, so
    // that FinishedDataClosed can see the client close it too.
    void FinishData();
    void CloseData();  // closes the data connection and its listener at once
    // Reads data until the client closes or half-closes it; what arrives is
    // appended to *received. False when it does not within waitMillis.
    bool DrainData(int waitMillis, std::string* received);
    // True once the client has closed the control connection and every
    // finished data connection, each within waitMillis.
    bool ClientClosedEverything(int waitMillis);

    bool HasData() const { return m_data >= 0; }
    bool HasDataListener() const { return m_dataListener >= 0; }
    bool ControlOpen() const { return m_control >= 0; }
    bool Silent() const { return m_silent; }

private:
    Sent SendBudgeted(int& fd, const std::string& text, size_t* sent, size_t limit,
                      bool cutAtLimit);
    void Cut(int& fd);

    int m_control;
    int m_dataListener = -1;
    int m_data = -1;
    int m_reserved = -1;
    std::vector<int> m_finishedData;
    uint16_t m_dataPort = 0;
    std::string m_address;
    const FakeFtpServer::Options& m_options;
    const std::atomic<bool>& m_stop;
    int64_t m_deadline;
    size_t m_controlSent = 0;
    size_t m_dataSent = 0;
    bool m_dataBudgetSpent = false;
    bool m_controlCut = false;
    bool m_silent = false;
    std::string m_pending;  // control bytes received after the last line
};

}  // namespace tov::test
