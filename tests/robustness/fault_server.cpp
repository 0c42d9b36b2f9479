/*
 * Plays one FTP session per Begin on a background thread, following a plan and breaking at the
 * place the fault names. Serve reads commands and answers them through a Session, whose sends pass
 * a byte budget that decides when to cut or go silent. The thread fills m_report, which End copies
 * after joining, so the two sides need no lock. Listen must succeed before Begin, and End must be
 * called before the next Begin.
 */
#include "tests/robustness/fault_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "query/peer_formats.h"

namespace tovtest {
namespace {

// Both accept waits are bounded so that the thread finishes, and End can return, even when the
// client never connects.
constexpr int kAcceptWaitMs = 10000;
constexpr int kDataAcceptWaitMs = 6000;
// How long the server waits for the client to close what it holds; a call
// that has returned has closed everything, so this only runs out on a leak.
constexpr int kClientCloseWaitMs = 5000;
// A silent server holds its connections at most this long.
constexpr int kSilentHoldMs = 40000;
constexpr size_t kRetrLineLength = 855;

// Taking the descriptor by reference and resetting it to -1 makes a second call harmless; Serve
// and the Session destructor may both close the same listener.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// True also when the peer has closed, since end of data counts as readable. A signal restarts the
// wait with the full timeout.
bool WaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// Reads and drops whatever the client still sends until it closes; false
// when it keeps the connection open past the wait.
bool WaitForClientClose(int fd, int timeoutMs) {
    char sink[4096];
    // The timeout applies to each round, not to the whole wait. The round limit stops a client
    // that keeps sending from holding the thread: at most 1000 reads of 4096 bytes are dropped.
    for (int rounds = 0; rounds < 1000; ++rounds) {
        if (!WaitReadable(fd, timeoutMs)) return false;
        ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0) return true;  // end of data, or reset: closed either way
    }
    return false;
}

// Returns a listening socket owned by the caller, or -1 with nothing left open. Port 0 lets the
// system choose, and BoundPort then finds out which port it was.
int ListenOn(in_addr addr, uint16_t port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t BoundPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

int AcceptWithin(int listener, int timeoutMs) {
    if (!WaitReadable(listener, timeoutMs)) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool SendRaw(int fd, const char* data, size_t len) {
    while (len > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE could end the whole test process. A partial send just moves the loop forward.
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A data listener whose port has three digits in both halves, so every 227
// line of a server has the same length and byte offsets stay comparable.
int ListenForData(in_addr addr, uint16_t* port) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        int fd = ListenOn(addr, 0, 1);
        if (fd < 0) return -1;
        uint16_t p = BoundPort(fd);
        // The first port that passes is 25700, which is 100 * 256 + 100. Port 51200 splits into
        // 200 and 0, so it is closed and another is tried.
        if (p / 256 >= 100 && p % 256 >= 100) {
            *port = p;
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

void PutText(char* field, size_t width, const char* text) {
    (void)std::snprintf(field, width, "%s", text);
}

}  // namespace

tov::DirRecord MakeRecord(int tag) {
    tov::DirRecord r;
    std::memset(&r, 0, sizeof r);
    char text[64];
    (void)std::snprintf(text, sizeof text, "name-%d", tag);
    PutText(r.Name, sizeof r.Name, text);
    (void)std::snprintf(text, sizeof text, "t16a%d", tag);
    PutText(r.Text16A, sizeof r.Text16A, text);
    // The byte pattern shifts by one with each tag and wraps at 256, so neighbouring records
    // differ in every byte here.
    for (size_t i = 0; i < sizeof r.Data128; ++i) r.Data128[i] = static_cast<uint8_t>(i + tag);
    (void)std::snprintf(text, sizeof text, "text two five six %d", tag);
    PutText(r.Text256, sizeof r.Text256, text);
    (void)std::snprintf(text, sizeof text, "key%d", tag);
    PutText(r.Key32, sizeof r.Key32, text);
    (void)std::snprintf(text, sizeof text, "id-%d-abc", tag);
    PutText(r.Id24, sizeof r.Id24, text);
    (void)std::snprintf(text, sizeof text, "10.0.%d.%d", tag / 256, tag % 256);
    PutText(r.Address, sizeof r.Address, text);
    std::memcpy(r.Address + 20, "tail", 4);  // bytes after the NUL travel too
    r.Word1 = static_cast<uint16_t>(tag);
    r.Value32 = tag * 7;
    return r;
}

// Also false when the address is not valid dotted text. Once this returns true a client may
// connect before Begin, because the system queues the connection until Serve accepts it.
bool FaultServer::Listen(const char* address, uint16_t port) {
    m_address = address;
    if (::inet_pton(AF_INET, address, &m_addr) != 1) return false;
    m_listener = ListenOn(m_addr, port, 16);
    if (m_listener < 0) return false;
    m_port = BoundPort(m_listener);
    return true;
}

FaultServer::~FaultServer() {
    // The join comes first because the thread still uses the listener; closing it earlier would
    // pull it from under Serve.
    if (m_thread.joinable()) m_thread.join();
    CloseFd(m_listener);
}

void FaultServer::Begin(std::vector<PlannedResponse> plan, Fault fault) {
    m_report = SessionReport{};
    // The thread holds its own plan and fault, so the caller's may go away at once. The previous
    // session must have been joined, since assigning to a joinable std::thread terminates the
    // program.
    m_thread = std::thread(&FaultServer::Serve, this, std::move(plan), std::move(fault), &m_report);
}

SessionReport FaultServer::End() {
    if (m_thread.joinable()) m_thread.join();
    return m_report;
}

std::string FaultServer::PassiveReply(in_addr addr, uint16_t port) {
    unsigned char a[4];
    // An in_addr is stored in network order, so its bytes come out in dotted order on any host.
    // Port 51300 is written as 200,100.
    std::memcpy(a, &addr, 4);
    char line[96];
    (void)std::snprintf(line, sizeof line, "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)\r\n",
                        a[0], a[1], a[2], a[3], port / 256u, port % 256u);
    return line;
}

std::string FaultServer::ControlScript(const std::string& address, size_t exchanges) {
    in_addr addr{};
    ::inet_pton(AF_INET, address.c_str(), &addr);
    std::string script = DialogueText::kGreeting;
    script += DialogueText::kUserOk;
    script += DialogueText::kPassOk;
    for (size_t i = 0; i < exchanges; ++i) {
        // 0xC8C8 is 51400, which is written as 200,200.
        script += PassiveReply(addr, 0xC8C8);  // same length as every port the server uses
        script += DialogueText::kTransferStarts;
        script += DialogueText::kTransferDone;
    }
    return script;
}

std::string FaultServer::DataScript(const std::vector<PlannedResponse>& plan) {
    std::string script;
    for (const PlannedResponse& response : plan) {
        uint8_t header[tov::kQueryHeaderSize];
        uint32_t count = response.count < 0 ? static_cast<uint32_t>(response.records.size())
                                            : static_cast<uint32_t>(response.count);
        tov::EncodeResponseHeader(header, 0, response.total, 0, count, 0);
        script.append(reinterpret_cast<char*>(header), sizeof header);
        // Record contents are zeros and the header key is 0, so this text matches a real session
        // in length and boundaries, not in bytes.
        script.append(response.records.size() * tov::kWireRecordSize, '\0');
    }
    return script;
}

namespace {

// The state of one served session.
class Session {
public:
    // Takes over ctrl and closes it in the destructor. The fault and the report are not copied, so
    // both must outlive the session.
    Session(int ctrl, const Fault& fault, SessionReport* report)
        : m_ctrl(ctrl), m_fault(fault), m_report(report) {}

    ~Session() {
        CloseFd(m_data);
        CloseFd(m_dataListener);
        for (int& fd : m_finishedData) CloseFd(fd);
        CloseFd(m_ctrl);
    }

    // False once the session is over: cut, silent, or the client went away.
    bool Reply(const std::string& text) {
        // Every reply takes a number, the 502 for an unknown command included, so an unexpected
        // command shifts the numbers of the replies after it.
        int index = m_replyIndex++;
        if (m_fault.kind == FaultKind::WrongReply && index == m_fault.replyIndex) {
            m_lastReplyWrong = true;
            return SendControl(m_fault.wrongReply);
        }
        m_lastReplyWrong = false;
        return SendControl(text);
    }
    bool LastReplyWrong() const { return m_lastReplyWrong; }

    bool SendControl(const std::string& text) {
        return SendBudgeted(m_ctrl, text.data(), text.size(), FaultKind::CutControl,
                            FaultKind::SilentControl, &m_report->controlBytesSent);
    }

    // Sends on the current data connection; false once it was cut there
    // (the control connection goes on) or the session went silent.
    bool SendData(const char* data, size_t len) {
        // A cut stays in force until FinishData clears it, so the remaining records of this
        // response are not sent.
        if (m_dataCut) return false;
        return SendBudgeted(m_data, data, len, FaultKind::CutData, FaultKind::SilentData,
                            &m_report->dataBytesSent);
    }

    bool Over() const { return m_over; }
    bool Silent() const { return m_silent; }

    // One command line, CR LF included; empty when the client closed.
    std::string ReadCommand() {
        std::string line;
        char c;
        while (line.size() < 4096) {
            // Reads one byte at a time so that nothing beyond the line is consumed. A timeout, a
            // closed connection and a line of 4096 bytes without a newline all give an empty
            // string, which ends the session in Serve.
            if (!WaitReadable(m_ctrl, 20000)) return std::string();
            ssize_t n = ::recv(m_ctrl, &c, 1, 0);
            if (n <= 0) return std::string();
            line.push_back(c);
            if (c == '\n') return line;
        }
        return std::string();
    }

    // These accessors return references so that Serve can store a new descriptor and CloseFd can
    // reset it in place.
    int& DataListener() { return m_dataListener; }
    int& Data() { return m_data; }
    bool& DataCut() { return m_dataCut; }

    // Ends the current data connection from the server's side and keeps it,
    // to see the client close it too.
    void FinishData() {
        if (m_data < 0) return;
        ::shutdown(m_data, SHUT_WR);
        m_finishedData.push_back(m_data);
        m_data = -1;
        // Clears the cut for the next connection, but the byte count runs on. After a cut at
        // offset 100 the next connection has no budget left and is cut before its first byte.
        m_dataCut = false;
    }

    // Once the session is over: everything the client held must be closed.
    void AwaitClientClose() {
        // A silent session gets no end of data on the control connection during this first wait,
        // so the client has to give up by itself. Its result is dropped because the wait below
        // decides.
        if (m_silent) {
            // Hold everything open and silent until the client gives up.
            WaitForClientClose(m_ctrl, kSilentHoldMs);
        } else {
            ::shutdown(m_ctrl, SHUT_WR);
        }
        FinishData();
        CloseFd(m_dataListener);
        bool closed = WaitForClientClose(m_ctrl, kClientCloseWaitMs);
        // The wait stands to the left of && so that each connection is still waited for after an
        // earlier one failed.
        for (int fd : m_finishedData) closed = WaitForClientClose(fd, kClientCloseWaitMs) && closed;
        m_report->clientClosedEverything = closed;
    }

private:
    // Sends what the fault's offset still allows, counting across the whole session. With offset
    // 50 and 40 bytes sent, a 20-byte text sends 10 and then breaks. A text that ends exactly at
    // the offset succeeds, and the break comes with the next send, so an offset equal to the full
    // length breaks nothing.
    bool SendBudgeted(int fd, const char* data, size_t len, FaultKind cut, FaultKind silent,
                      size_t* sent) {
        if (m_over) return false;
        size_t allowed = len;
        bool limited = m_fault.kind == cut || m_fault.kind == silent;
        if (limited) {
            size_t left = m_fault.offset > *sent ? m_fault.offset - *sent : 0;
            if (allowed > left) allowed = left;
        }
        if (allowed > 0 && !SendRaw(fd, data, allowed)) {
            m_over = true;  // the client is gone
            return false;
        }
        *sent += allowed;
        if (allowed == len) return true;
        if (m_fault.kind == silent) {
            m_silent = true;
            // Silence ends the dialogue without shutting anything down; m_silent tells
            // AwaitClientClose to hold the connections open.
            m_over = true;
        } else if (cut == FaultKind::CutControl) {
            m_over = true;
        } else {
            ::shutdown(m_data, SHUT_WR);
            // m_over stays false here, so the control connection lives on and Serve can report the
            // aborted transfer. The cut parameter tells which connection the caller sends on.
            m_dataCut = true;
        }
        return false;
    }

    int m_ctrl;
    int m_data = -1;
    int m_dataListener = -1;
    std::vector<int> m_finishedData;
    const Fault& m_fault;
    SessionReport* m_report;
    int m_replyIndex = 0;
    bool m_lastReplyWrong = false;
    bool m_over = false;
    bool m_silent = false;
    bool m_dataCut = false;
};

bool StartsWith(const std::string& line, const char* prefix) {
    return line.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

void FaultServer::Serve(const std::vector<PlannedResponse>& plan, const Fault& fault,
                        SessionReport* report) {
    int ctrl = AcceptWithin(m_listener, kAcceptWaitMs);
    if (ctrl < 0) return;
    report->accepted = true;
    Session session(ctrl, fault, report);
    size_t exchange = 0;
    // One key covers the header and all records of a response and changes afterwards: 0x3C is 60,
    // and 60 * 5 + 17 = 317 wraps to 61 for the next one.
    uint8_t responseKey = 0x3C;

    session.Reply(DialogueText::kGreeting);
    while (!session.Over()) {
        std::string line = session.ReadCommand();
        if (line.empty()) break;  // the client closed the control connection
        if (StartsWith(line, "USER ")) {
            session.Reply(DialogueText::kUserOk);
        } else if (StartsWith(line, "PASS ")) {
            session.Reply(DialogueText::kPassOk);
        } else if (line == "PASV\r\n") {
            // Retires the last transfer and any unused listener first, so at most one data
            // listener is open at a time.
            session.FinishData();
            CloseFd(session.DataListener());
            uint16_t port = 0;
            session.DataListener() = ListenForData(m_addr, &port);
            if (session.DataListener() < 0) {
                report->problem = "no data port";
                break;
            }
            session.Reply(PassiveReply(m_addr, port));
        } else if (StartsWith(line, "RETR ")) {
            SeenRequest seen;
            uint8_t image[tov::kRequestImageSize];
            tov::QueryHeader header{};
            // The length test comes first and keeps the subtraction in range: 855 less 5 for "RETR
            // " and 2 for CR LF leaves 848 Base64 characters.
            if (line.size() != kRetrLineLength ||
                tov::Base64Decode(line.data() + 5, static_cast<int32_t>(line.size() - 7), image,
                                  sizeof image) != static_cast<int32_t>(sizeof image) ||
                !tov::DecodeQueryRequest(image, header, seen.query)) {
                report->problem = "malformed RETR line";
                break;
            }
            seen.kind = header.Command >> 16;
            seen.start = header.Start;
            seen.maxCount = static_cast<int32_t>(header.Count);
            report->requests.push_back(seen);
            if (session.DataListener() < 0) {
                report->problem = "RETR without PASV";
                break;
            }
            session.Data() = AcceptWithin(session.DataListener(), kDataAcceptWaitMs);
            // Each PASV serves one data connection; a further RETR without a new PASV finds no
            // listener and ends the session.
            CloseFd(session.DataListener());
            if (session.Data() < 0) {
                report->problem = "no data connection";
                break;
            }
            if (!session.Reply(DialogueText::kTransferStarts)) break;
            if (session.LastReplyWrong()) {
                // A refused transfer: no data, no closing reply.
                session.FinishData();
                // The refused request still uses up its plan entry, so the next RETR gets the
                // following response.
                ++exchange;
                continue;
            }
            // Requests beyond the plan get an empty response: a header with total 0 and count 0,
            // and no records.
            PlannedResponse response = exchange < plan.size() ? plan[exchange] : PlannedResponse{};
            ++exchange;
            uint32_t count = response.count < 0 ? static_cast<uint32_t>(response.records.size())
                                                : static_cast<uint32_t>(response.count);
            uint8_t wire[tov::kWireRecordSize];
            tov::EncodeResponseHeader(wire, header.Command, response.total, header.Start, count,
                                      responseKey);
            bool sent = session.SendData(reinterpret_cast<char*>(wire), tov::kQueryHeaderSize);
            for (size_t i = 0; sent && i < response.records.size(); ++i) {
                tov::EncodeDirRecord(wire, response.records[i], responseKey);
                sent = session.SendData(reinterpret_cast<char*>(wire), sizeof wire);
            }
            responseKey = static_cast<uint8_t>(responseKey * 5 + 17);
            // Silence or a lost client ends the session with no closing reply. A cut data
            // connection does not count as over and goes on to the 426.
            if (session.Over()) break;
            // Must be read before FinishData, which resets it.
            bool cut = session.DataCut();
            session.FinishData();
            session.Reply(cut ? "426 connection closed; transfer aborted\r\n"
                              : DialogueText::kTransferDone);
        } else {
            session.Reply("502 command not implemented\r\n");
        }
    }
    // The breaks in the loop lead here too, so the report tells whether the client let go even
    // after a protocol problem. The Session destructor closes the descriptors afterwards.
    session.AwaitClientClose();
}

}  // namespace tovtest
