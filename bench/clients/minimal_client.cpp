/*
 * Speaks the FTP dialogue directly over sockets. A Session owns the control connection for one
 * lookup: Login must succeed first, then FindAddress or ListGroup works through Query, which opens
 * and closes a data connection of its own for each exchange. Both connections read through
 * Buffered, which keeps bytes that arrived early for the next read, so replies must be consumed in
 * step with the commands sent. Failures travel up as false, 0 or -1, and the session's destructor
 * closes the control socket.
 */
#include "bench/clients/minimal_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bench/clients/client_lookups.h"
#include "query/base64.h"
#include "query/query_formats.h"

namespace tov::bench {
namespace {

constexpr int kConnectWaitMs = 5000;
constexpr int kIoTimeoutMs = 10000;
// Request key of every exchange; any value 1..127 serves.
constexpr uint8_t kRequestKey = 0x11;

// Connects in non-blocking mode so that poll can bound the wait, then returns a blocking socket
// with send and receive timeouts. Gives -1 on failure, with the socket already closed; otherwise
// the caller owns the descriptor.
int ConnectBounded(in_addr source, in_addr address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = source;
    // A zero source skips bind and the system chooses the local address. With a source set, the
    // port in `from` stays 0, so the system still picks the port.
    if (source.s_addr != 0 && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = address;
    sa.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        pollfd p{fd, POLLOUT, 0};
        // On Linux a failed attempt reports POLLERR or POLLHUP: no need to
        // ask for the pending error separately.
        if (errno != EINPROGRESS || poll(&p, 1, kConnectWaitMs) != 1 ||
            (p.revents & (POLLERR | POLLHUP)) != 0) {
            close(fd);
            return -1;
        }
    }
    timeval tv{kIoTimeoutMs / 1000, 0};
    // Setting the flags without O_NONBLOCK makes the socket blocking again. The two timeouts would
    // have no effect on a non-blocking socket, whose calls return at once.
    if (fcntl(fd, F_SETFL, O_RDWR) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a connection closed by the
// peer into an error return instead of a SIGPIPE that would end the process. A send timeout also
// ends in false.
bool SendAllBytes(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Buffered receive: takes what the connection has, keeps what is not used yet.
struct Buffered {
    int fd = -1;
    char bytes[16384];
    size_t begin = 0;
    size_t end = 0;

    // Adds at least one byte to the buffer or returns false on end of stream, timeout or error.
    // Unused bytes keep their order.
    bool Fill() {
        if (begin == end) begin = end = 0;
        // Reclaims the used space in front only when the end is reached. With begin at 12000 and
        // end at 16384, the 4384 unused bytes move to the front and 12000 become free.
        if (end == sizeof bytes) {
            std::memmove(bytes, bytes + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        for (;;) {
            ssize_t n = recv(fd, bytes + end, sizeof bytes - end, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            end += static_cast<size_t>(n);
            return true;
        }
    }

    // One reply; its code (of the last numbered line) or 0. `last` gets the last line.
    int Reply(char* last, size_t size) {
        int code = 0;
        for (;;) {
            char* lf = nullptr;
            while ((lf = static_cast<char*>(std::memchr(bytes + begin, '\n', end - begin))) ==
                   nullptr) {
                // A line still unfinished after more than 4096 bytes counts as a failure. The
                // limit also ensures that Fill can make room, as the buffer holds 16384.
                if (end - begin > 4096 || !Fill()) return 0;
            }
            const size_t length = static_cast<size_t>(lf - (bytes + begin)) + 1;
            // A line longer than the caller's buffer is cut in `last`, but begin still moves past
            // all of it, so the next reply starts at the right place.
            const size_t kept = length < size ? length : size - 1;
            std::memcpy(last, bytes + begin, kept);
            last[kept] = '\0';
            begin += length;
            int number = 0;
            if (std::sscanf(last, "%d", &number) == 1) code = number;
            // A "-" after the three digits, as in "230-Welcome", announces more lines; "230 Done"
            // ends the reply.
            if (length < 4 || last[3] != '-') return code;
        }
    }

    // Exactly len bytes into out.
    bool Exact(void* out, size_t len) {
        char* dst = static_cast<char*>(out);
        while (len > 0) {
            // Bytes already buffered are used up before the socket is read again, since the header
            // and several records can arrive in one receive.
            if (begin == end && !Fill()) return false;
            size_t take = end - begin < len ? end - begin : len;
            std::memcpy(dst, bytes + begin, take);
            begin += take;
            dst += take;
            len -= take;
        }
        return true;
    }
};

class Session {
public:
    explicit Session(const PlainTarget& target) : m_target(target) {}
    ~Session() {
        if (m_control.fd >= 0) close(m_control.fd);
    }

    // Stores the greeting's code even when the login then fails; 0 means the connection stood but
    // no usable greeting came. If the connect fails, *greeting is not written.
    bool Login(int* greeting) {
        m_control.fd = ConnectBounded(m_target.source, m_target.address, m_target.port);
        if (m_control.fd < 0) return false;
        char line[1024];
        const int code = m_control.Reply(line, sizeof line);
        if (greeting != nullptr) *greeting = code;
        if (code == 0) return false;
        int n = std::snprintf(line, sizeof line, "USER %s\r\n", m_target.user);
        // Only 331 is accepted here: PASS is sent just when the server asks for a password.
        if (!SendAllBytes(m_control.fd, line, static_cast<size_t>(n)) ||
            m_control.Reply(line, sizeof line) != 331) {
            return false;
        }
        n = std::snprintf(line, sizeof line, "PASS %s\r\n", m_target.password);
        return SendAllBytes(m_control.fd, line, static_cast<size_t>(n)) &&
               m_control.Reply(line, sizeof line) == 230;
    }

    // One exchange: records into out (at most maxCount); -1 on failure.
    int Query(uint32_t kind, const DirRecord& query, int32_t start, int32_t maxCount,
              DirRecord* out, int32_t* total) {
        char line[1024];
        if (!SendAllBytes(m_control.fd, "PASV\r\n", 6) ||
            m_control.Reply(line, sizeof line) != 227) {
            return -1;
        }
        unsigned h[4];
        unsigned p1 = 0;
        unsigned p2 = 0;
        const char* open = std::strchr(line, '(');
        // The search starts at the bracket because the text before it is free. The four address
        // numbers are parsed but not used.
        if (open == nullptr ||
            std::sscanf(open, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &p1, &p2) != 6) {
            return -1;
        }
        Buffered data;
        // Goes to the control connection's host at the announced port: 195 and 80 give 195 * 256 +
        // 80 = 50000.
        data.fd =
            ConnectBounded(m_target.source, m_target.address, static_cast<uint16_t>(p1 * 256 + p2));
        if (data.fd < 0) return -1;

        const RequestImage image = EncodeQueryRequest(kind, query, start, maxCount, kRequestKey);
        char command[1024];
        // A counted line, not a string: no NUL is needed.
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
        std::memcpy(command, "RETR ", 5);
        int32_t length =
            Base64Encode(image.data(), static_cast<int32_t>(image.size()), command + 5, 1000);
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
        std::memcpy(command + 5 + length, "\r\n", 2);
        int result = -1;
        uint8_t wire[kWireRecordSize];
        QueryHeader header{};
        // The length adds 5 bytes for "RETR " and 2 for the line end. The order is fixed: command,
        // 150 on the control connection, then the header on the data connection.
        if (SendAllBytes(m_control.fd, command, static_cast<size_t>(length) + 7) &&
            m_control.Reply(line, sizeof line) == 150 && data.Exact(wire, kQueryHeaderSize)) {
            const uint8_t key = DecodeQueryHeader(wire, header);
            *total = header.Total;
            int stored = 0;
            bool complete = true;
            // Reads every record the header announces, even past maxCount, and stores only the
            // first maxCount. This drains the data connection before the exchange is ended.
            for (uint32_t i = 0; i < header.Count; ++i) {
                if (!data.Exact(wire, kWireRecordSize)) {
                    complete = false;
                    break;
                }
                if (stored < maxCount) DecodeDirRecord(wire, key, out[stored++]);
            }
            if (complete) {
                // Tells the server that this side is done, which a server waiting for the client's
                // end of stream needs before it finishes. The closing reply is then read, so that
                // the next PASV is not answered by a leftover line.
                shutdown(data.fd, SHUT_WR);
                (void)m_control.Reply(line, sizeof line);
                result = stored;
            }
        }
        close(data.fd);
        return result;
    }

private:
    PlainTarget m_target;
    Buffered m_control;
};

}  // namespace

int MinimalAddressLookup(const PlainTarget& target, const char* id, const char* key, char* address,
                         int* greeting) {
    Session session(target);
    if (!session.Login(greeting)) return TOV_RESULT_NO_SESSION;
    return FindAddress(session, id, key, address);
}

int MinimalGroupListing(const PlainTarget& target, const char* name, EntryCallback onEntry,
                        void* context) {
    Session session(target);
    if (!session.Login(nullptr)) return TOV_RESULT_NO_SESSION;
    return ListGroup(session, name, onEntry, context);
}

}  // namespace tov::bench
