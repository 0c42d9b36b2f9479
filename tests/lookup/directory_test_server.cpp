/*
 * Runs a small scripted FTP server on a thread of its own, answers queries carried in RETR with
 * encoded directory records, and keeps what it saw for the tests. Start binds the port and
 * launches Serve, which takes one control connection at a time through ServeSession. There PASV
 * obtains the data connection that the next RETR uses up in HandleRetr. The mutex covers the
 * scripts' lookup, the counters and the recorded lists. The dialogue, the held counts and the
 * records are read without it, so they must be set before Start.
 */
#include "directory_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "query/peer_formats.h"

namespace tov::test {
namespace {

// The server ends itself after this long, whatever the client does.
constexpr auto kLifetime = std::chrono::seconds(30);
// Waits for a connection are cut into slices this long, so that a stop request is noticed soon.
constexpr int kPollMilliseconds = 50;
// Also limits how long PASV waits for the client to connect. Stop may have to wait this long when
// the thread is blocked in a read.
constexpr int kIoTimeoutSeconds = 5;
// The header and the records of a response are encoded with this same key.
constexpr uint8_t kResponseKey = 0x3C;

// A text that is as long as the field or longer fills it without a NUL; a shorter one is padded
// with zeros.
template <size_t N>
void SetText(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N));
}

// Time limits on every connection, and no Nagle delay for the short replies.
void SetTimeouts(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval tv{kIoTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool SendText(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; the SIGPIPE sent otherwise would end the test process.
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool SendBytes(int fd, const uint8_t* data, size_t length) {
    // The explicit length keeps zero bytes in the string, so binary data can take the same path as
    // text.
    return SendText(fd, std::string(reinterpret_cast<const char*>(data), length));
}

// One line up to its LF, without CR LF; false when the peer closed or stalled.
bool ReadLine(int fd, std::string& line) {
    line.clear();
    char c = 0;
    while (line.size() < 4096) {
        // Reading one byte at a time never takes anything beyond the LF, so no leftover has to be
        // kept for the next call.
        const ssize_t n = recv(fd, &c, 1, 0);
        if (n <= 0) return false;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        line.push_back(c);
    }
    return false;
}

// Waits for a connection on a listening socket until the deadline or stop.
int AcceptWithin(int listenFd, std::chrono::steady_clock::time_point deadline,
                 const std::atomic<bool>& stop) {
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{listenFd, POLLIN, 0};
        if (poll(&p, 1, kPollMilliseconds) > 0 && (p.revents & POLLIN) != 0) {
            const int fd = accept(listenFd, nullptr, nullptr);
            if (fd >= 0) SetTimeouts(fd);
            // A failed accept returns a negative value just as a stop or the deadline does, and
            // Serve ends on any of them.
            return fd;
        }
    }
    return -1;
}

// Port 0 lets the system choose a free port, which LocalPort then reads back.
int ListenOn(const std::string& address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    // Lets a test bind an address and port whose earlier connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
        // close may change errno, and the caller should find the reason bind or listen failed.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

uint16_t LocalPort(int fd) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    return ntohs(sa.sin_port);
}

}  // namespace

std::string RecordName(uint32_t kind, int index) {
    return (kind == QK_PRIMARY ? "P" : "S") + std::to_string(index);
}

// Every text names its record, so a test can tell which one arrived: secondary record 3 has the
// name S3, the key key-S3 and the address 10.0.2.3. The last number wraps at 256 to stay a valid
// octet.
DirRecord MakeRecord(uint32_t kind, int index) {
    DirRecord record;
    std::memset(&record, 0, sizeof record);
    const std::string name = RecordName(kind, index);
    SetText(record.Name, name);
    SetText(record.Text16A, "t-" + name);
    SetText(record.Text256, "long text of " + name);
    SetText(record.Key32, "key-" + name);
    SetText(record.Id24, "id-" + name + "-x");
    SetText(record.Address, "10.0." + std::to_string(kind == QK_PRIMARY ? 1 : 2) + "." +
                                std::to_string(index % 256));
    record.Word1 = static_cast<uint16_t>(index);
    return record;
}

DirectoryTestServer::DirectoryTestServer(std::string address, uint16_t port)
    : m_address(std::move(address)), m_port(port) {}

DirectoryTestServer::~DirectoryTestServer() { Stop(); }

void DirectoryTestServer::SetRecord(uint32_t kind, int index, const DirRecord& record) {
    m_records[{kind, index}] = record;
}

DirRecord DirectoryTestServer::RecordAt(uint32_t kind, int index) const {
    const auto found = m_records.find({kind, index});
    return found != m_records.end() ? found->second : MakeRecord(kind, index);
}

bool DirectoryTestServer::Start() {
    // The socket listens before the thread exists, so a client may connect as soon as Start
    // returns; it waits in the backlog until accepted.
    m_listen = ListenOn(m_address, m_port);
    if (m_listen < 0) return false;
    m_boundPort = LocalPort(m_listen);
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void DirectoryTestServer::Stop() {
    m_stop.store(true);
    // The thread uses the listening socket until it ends, so the join comes before the close. A
    // second call, such as the destructor's, finds nothing left to do.
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) {
        close(m_listen);
        m_listen = -1;
    }
}

void DirectoryTestServer::Serve() {
    const auto deadline = std::chrono::steady_clock::now() + kLifetime;
    while (!m_stop.load()) {
        const int control = AcceptWithin(m_listen, deadline, m_stop);
        if (control < 0) return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_connections;
        }
        ServeSession(control);
        close(control);
    }
}

void DirectoryTestServer::ServeSession(int control) {
    // An empty greeting makes Serve close the connection without a word.
    if (m_dialogue.greeting.empty() || !SendText(control, m_dialogue.greeting)) return;
    std::string user;
    int data = -1;
    // Kept for the whole session, so each PASV announces the same port; the data connection itself
    // lasts for one RETR.
    int dataListen = -1;
    std::string line;
    while (!m_stop.load() && ReadLine(control, line)) {
        const size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        {
            // Recorded before the reply goes out, so whoever has seen the reply will find the
            // command in the list.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_commands.push_back(word);
            if (word == "USER") m_users.push_back(argument);
        }
        bool ok = true;
        if (word == "USER") {
            user = argument;
            ok = SendText(control, std::to_string(m_dialogue.userReply) + " password please\r\n");
        } else if (word == "PASS") {
            const bool accepted =
                user == m_dialogue.expectedUser && argument == m_dialogue.expectedPassword;
            ok = SendText(control, accepted ? "230 logged in\r\n" : "530 login incorrect\r\n");
        } else if (word == "PASV") {
            if (data >= 0) close(data);
            data = -1;
            if (dataListen < 0) dataListen = ListenOn(m_address, 0);
            const uint16_t port = LocalPort(dataListen);
            std::string reply = "227 Entering Passive Mode (" + m_address + "," +
                                std::to_string(port / 256) + "," + std::to_string(port % 256) +
                                ")\r\n";
            std::replace(reply.begin(), reply.begin() + static_cast<long>(reply.find(')')), '.',
                         ',');
            ok = SendText(control, reply);
            if (ok) {
                // The client learns the port from the 227, so the wait can only start after it. If
                // nobody connects in time, data stays negative and the RETR gets a 425.
                data = AcceptWithin(
                    dataListen,
                    std::chrono::steady_clock::now() + std::chrono::seconds(kIoTimeoutSeconds),
                    m_stop);
            }
        } else if (word == "RETR") {
            ok = HandleRetr(control, data, line);
            if (data >= 0) close(data);
            data = -1;
        } else {
            ok = SendText(control, "502 not here\r\n");
        }
        if (!ok) break;
    }
    if (data >= 0) close(data);
    if (dataListen >= 0) close(dataListen);
}

bool DirectoryTestServer::HandleRetr(int control, int data, const std::string& line) {
    const std::string argument = line.size() > 5 ? line.substr(5) : "";
    // The spare bytes leave room for an argument that decodes to slightly more than a request,
    // which the length check then refuses.
    uint8_t image[kRequestImageSize + 8];
    const int32_t length = Base64Decode(argument.data(), static_cast<int32_t>(argument.size()),
                                        image, static_cast<int32_t>(sizeof image));
    ExchangeSeen seen;
    QueryHeader header{};
    if (length != static_cast<int32_t>(kRequestImageSize) ||
        !DecodeQueryRequest(image, header, seen.query)) {
        return SendText(control, "501 not a query\r\n");
    }
    // The kind is the upper half of the command word; the whole word goes back in the response
    // header.
    seen.kind = header.Command >> 16;
    seen.start = header.Start;
    seen.count = header.Count;
    seen.flags = header.Flags;
    // Adds the CR LF that ReadLine took off.
    seen.retrLineLength = line.size() + 2;

    ExchangeScript script;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only requests that decode use up a number. One answered with a refusal or a 425 still
        // counts and is recorded.
        const auto found = m_scripts.find(m_exchangeNumber++);
        if (found != m_scripts.end()) script = found->second;
        m_exchanges.push_back(seen);
    }
    if (script.retrReply != 150) {
        return SendText(control, std::to_string(script.retrReply) + " no such file\r\n");
    }
    if (data < 0) return SendText(control, "425 no data connection\r\n");

    const auto held = m_held.find(seen.kind);
    const int heldCount = held != m_held.end() ? held->second : 0;
    // With 45 records held, a query for 20 from 40 finds 5 left, so 5 are sent and announced with
    // a total of 45. A script can replace each of these three figures separately. A negative start
    // counts as 0 here.
    const int left = std::max(0, heldCount - std::max(0, seen.start));
    const int sent = script.sent.value_or(std::min(static_cast<int>(seen.count), left));
    const int32_t total = script.total.value_or(heldCount);
    const uint32_t announced = script.announced.value_or(static_cast<uint32_t>(sent));

    if (!SendText(control, "150 opening data connection\r\n")) return false;
    uint8_t wire[kWireRecordSize];
    EncodeResponseHeader(wire, header.Command, total, seen.start, announced, kResponseKey);
    bool dataOk = SendBytes(data, wire, kQueryHeaderSize);
    for (int i = 0; dataOk && i < sent; ++i) {
        const DirRecord record = RecordAt(seen.kind, seen.start + i);
        EncodeDirRecord(wire, record, kResponseKey);
        dataOk = SendBytes(data, wire, kWireRecordSize);
        if (dataOk) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A name may fill its field without a NUL, so its length is bounded by the field.
            m_sentNames.emplace_back(record.Name, strnlen(record.Name, sizeof record.Name));
        }
    }
    // The closing reply follows the end of the data, as on a real server.
    shutdown(data, SHUT_WR);
    // Returning true keeps the control connection open for the next command.
    if (announced > static_cast<uint32_t>(sent)) return true;  // a cut transfer: no reply
    return SendText(control, "226 transfer complete\r\n");
}

// This and the accessors below return copies made under the lock, so a test may call them while
// the server is still running.
int DirectoryTestServer::Connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

std::vector<std::string> DirectoryTestServer::Commands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

std::vector<std::string> DirectoryTestServer::Users() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_users;
}

std::vector<ExchangeSeen> DirectoryTestServer::Exchanges() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exchanges;
}

std::vector<std::string> DirectoryTestServer::SentNames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sentNames;
}

}  // namespace tov::test
