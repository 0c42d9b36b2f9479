// tov_bench_server: a small, fast directory server for the benchmarks.
//
// Worker threads share one listening socket and each runs one session at a
// time with blocking sockets, so a lookup costs the server a handful of
// system calls and no thread start. Each worker keeps one passive listener
// for its data connections. Behaviours of common FTP servers that matter to
// a client's speed can be switched on:
//   --wait-eof            after the data, half-close the data connection and
//                         wait (bounded) for the client's end of it before
//                         the closing reply, as vsftpd does;
//   --pasv-delay-us N     hold the 227 reply back N microseconds.
// The server stops by itself after --max-seconds, on SIGTERM or SIGINT, and
// when the process that started it dies. On stopping it writes its own cost
// (sessions, queries, records, CPU time) as a "stats" line on standard output,
// and to --stats-file; SIGUSR1 asks for the same line at any time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/support/bench_records.h"
#include "query/peer_formats.h"
#include "query/query_formats.h"

namespace {

using tov::DirRecord;
using tov::QueryHeader;

// ParseOptions fills this before any worker starts and nothing changes it afterwards, so the
// threads read it without a lock. The strings are literals or point into argv, which lasts as long
// as the process.
struct Options {
    in_addr address{};
    uint16_t port = 21;
    int workers = 4;
    bool waitEof = false;
    int eofWaitMs = 1000;
    long pasvDelayUs = 0;
    int maxSeconds = 600;
    const char* user = "aa";
    const char* password = "zq";
    const char* statsFile = nullptr;
};

Options g_options;
// Totals over all workers. Each counter is atomic on its own, but a stats line taken during a run
// may mix counts from slightly different moments.
std::atomic<long> g_sessions{0};
std::atomic<long> g_queries{0};
std::atomic<long> g_records{0};
std::atomic<long> g_eofWaits{0};
std::atomic<long> g_eofTimeouts{0};

// Applies to control and data sockets. A client that stays silent this long makes recv fail, which
// ends its session and frees the worker.
constexpr int kIoTimeoutMs = 10000;
constexpr int kMaxLine = 2048;
constexpr int32_t kRecordsPerSend = 64;

void SetTimeouts(int fd, int milliseconds) {
    // tv_usec must stay below one million, so the value is split: 1500 ms becomes 1 s and 500000
    // us.
    timeval tv{milliseconds / 1000, static_cast<suseconds_t>(milliseconds % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool SendAllBytes(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        // send may take only part of the data, so the loop goes on from where it stopped. A send
        // that times out returns -1 and ends the loop with false.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool SendText(int fd, const char* text) { return SendAllBytes(fd, text, std::strlen(text)); }

// Buffered reading of command lines from the control connection.
class LineReader {
public:
    // The descriptor stays the caller's to close. Use one reader for the whole session: it may
    // already hold bytes of the next command, which a second reader on the same socket would never
    // see.
    explicit LineReader(int fd) : m_fd(fd) {}
    // One line without its CR LF; false on end of connection or error.
    bool Next(char* line, int size) {
        int length = 0;
        for (;;) {
            while (m_begin < m_end) {
                char c = m_buffer[m_begin++];
                if (c == '\n') {
                    // A bare LF ends a line as well; the CR is removed only when present.
                    if (length > 0 && line[length - 1] == '\r') --length;
                    line[length] = '\0';
                    return true;
                }
                // Characters that do not fit are dropped but still consumed up to the LF, so the
                // next call starts at a true line boundary. The last byte is kept for the
                // terminator.
                if (length < size - 1) line[length++] = c;
            }
            ssize_t n = recv(m_fd, m_buffer, sizeof m_buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            // An unfinished line is given up here: without its LF it is never returned as a
            // command.
            if (n <= 0) return false;
            m_begin = 0;
            m_end = static_cast<size_t>(n);
        }
    }

private:
    int m_fd;
    char m_buffer[4096];
    // The unread bytes are those from m_begin up to, not including, m_end; the buffer is refilled
    // only when the two meet.
    size_t m_begin = 0;
    size_t m_end = 0;
};

// Matches the whole verb in any letter case: "pasv" and "PASV x" match PASV, "PASVX" does not.
bool CommandIs(const char* line, const char* verb) {
    const size_t n = std::strlen(verb);
    return strnlen(line, n) == n && strncasecmp(line, verb, n) == 0 &&
           (line[n] == '\0' || line[n] == ' ');
}

// The result points into the line, so it is valid only until the next line is read. Only one space
// is skipped; further ones belong to the argument.
const char* Argument(const char* line) {
    const char* space = std::strchr(line, ' ');
    return space ? space + 1 : "";
}

// A worker's passive listener, made once and used for every data connection
// of every session the worker runs.
struct DataListener {
    int fd = -1;
    uint16_t port = 0;

    bool Open(in_addr address) {
        // Non-blocking, so that draining never waits; AcceptWithin polls first.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = address;
        socklen_t len = sizeof sa;
        // sin_port is still zero, so the kernel picks a free port and getsockname reads it back.
        // Each worker thus gets its own port, and data connections of parallel sessions cannot
        // mix.
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            return false;
        }
        port = ntohs(sa.sin_port);
        return true;
    }

    // Drops connections left over from a session that never sent RETR.
    void Drain() const {
        for (;;) {
            // With the queue empty, the non-blocking accept4 fails at once, and that ends the
            // loop.
            int stale = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (stale < 0) return;
            close(stale);
        }
    }

    int AcceptWithin(int milliseconds) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, milliseconds) <= 0) return -1;
        // On Linux the accepted socket does not inherit the listener's non-blocking mode. It
        // blocks, which the send loop relies on, and the timeouts set next bound it.
        int data = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (data >= 0) SetTimeouts(data, kIoTimeoutMs);
        return data;
    }
};

// Waits for the client's end of the data connection, bounded.
void WaitForClientEof(int data) {
    g_eofWaits.fetch_add(1, std::memory_order_relaxed);
    // Only the sending side is closed: the client sees the end of the data, while its own end can
    // still be read here.
    shutdown(data, SHUT_WR);
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // A fixed end time, not a wait per read, so a client that keeps sending small pieces cannot
    // stretch the total beyond eofWaitMs.
    long deadlineNs =
        deadline.tv_sec * 1'000'000'000L + deadline.tv_nsec + g_options.eofWaitMs * 1'000'000L;
    char sink[512];
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = deadlineNs - (now.tv_sec * 1'000'000'000L + now.tv_nsec);
        if (left <= 0) break;
        pollfd p{data, POLLIN, 0};
        // The division rounds down, so one is added: with 0.4 ms left poll waits 1 ms instead of
        // spinning with a zero timeout.
        int ready = poll(&p, 1, static_cast<int>(left / 1'000'000L) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = recv(data, sink, sizeof sink, 0);
        // Bytes the client sends are discarded. An orderly end and a broken connection both return
        // here, so neither counts as a timeout.
        if (n == 0) return;
        if (n < 0 && errno != EINTR) return;
    }
    g_eofTimeouts.fetch_add(1, std::memory_order_relaxed);
}

// Answers one RETR: decodes the request, sends the header and the page of
// records on the data connection, then the closing reply.
bool ServeRetr(int control, int data, const char* argument) {
    uint8_t image[tov::kRequestImageSize + 8];
    int32_t length = static_cast<int32_t>(std::strlen(argument));
    QueryHeader request{};
    DirRecord query{};
    if (tov::Base64Decode(argument, length, image, sizeof image) !=
            static_cast<int32_t>(tov::kRequestImageSize) ||
        !tov::DecodeQueryRequest(image, request, query)) {
        return SendText(control, "501 Not a directory query\r\n");
    }
    if (!SendText(control, "150 Opening data connection\r\n")) return false;
    g_queries.fetch_add(1, std::memory_order_relaxed);

    // The upper 16 bits of the command select the kind of record: 0x00020001 gives 2. The same
    // kind goes to RecordsHeld and MakeRecord, so the total and the records belong together.
    const uint32_t kind = request.Command >> 16;
    const int32_t total = tov::bench::RecordsHeld(kind, query);
    const int32_t start = request.Start < 0 ? 0 : request.Start;
    // The page is cut to what exists: with a total of 100, start 90 and 50 asked for, 10 records
    // go out. A start of 120 gives -20, which becomes 0, and the client gets a header alone.
    int32_t count = total - start;
    if (count < 0) count = 0;
    if (count > static_cast<int32_t>(request.Count)) count = static_cast<int32_t>(request.Count);
    const uint8_t key = 0x5A;

    // One buffer per worker thread, reused by its requests. This works without a lock because a
    // worker serves one request at a time.
    static thread_local uint8_t
        wire[tov::kQueryHeaderSize + kRecordsPerSend * tov::kWireRecordSize];
    tov::EncodeResponseHeader(wire, request.Command, total, start, static_cast<uint32_t>(count),
                              key);
    // Records are placed right behind the header, so the header leaves in the same send as the
    // first of them.
    size_t used = tov::kQueryHeaderSize;
    bool ok = true;
    DirRecord record;
    for (int32_t i = 0; i < count && ok; ++i) {
        // The record number is absolute within the result, so a record is the same whichever page
        // it is fetched on.
        tov::bench::MakeRecord(kind, query, start + i, record);
        tov::EncodeDirRecord(wire + used, record, key);
        used += tov::kWireRecordSize;
        // Sends when another record would not fit. For 100 records the first send carries the
        // header and 64 records, and the one after the loop the other 36.
        if (used + tov::kWireRecordSize > sizeof wire) {
            ok = SendAllBytes(data, wire, used);
            used = 0;
        }
    }
    if (ok && used > 0) ok = SendAllBytes(data, wire, used);
    g_records.fetch_add(count, std::memory_order_relaxed);
    if (g_options.waitEof) WaitForClientEof(data);
    // Without --wait-eof this close is what tells the client that the data has ended, so it comes
    // before the closing reply.
    close(data);
    // The result speaks of the control connection only. After a failed transfer the client gets
    // 426 and the session can go on.
    return SendText(control, ok ? "226 Transfer complete\r\n" : "426 Transfer aborted\r\n");
}

// Runs until QUIT, the end of the connection, a read timeout or a reply that cannot be sent. The
// caller keeps ownership of the control socket and closes it.
void RunSession(int control, const DataListener& listener) {
    g_sessions.fetch_add(1, std::memory_order_relaxed);
    SetTimeouts(control, kIoTimeoutMs);
    int one = 1;
    // Replies are small and 226 may closely follow 150; without this the second could be held
    // until the first is acknowledged, which would distort the timings.
    setsockopt(control, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!SendText(control, "220 Benchmark directory server ready\r\n")) return;

    LineReader reader(control);
    char line[kMaxLine];
    char reply[128];
    bool userGiven = false;
    bool userMatches = false;
    bool loggedIn = false;
    bool passive = false;
    while (reader.Next(line, sizeof line)) {
        bool sent = true;
        if (CommandIs(line, "USER")) {
            // A new USER always drops the earlier login. A wrong name gets the same 331 reply and
            // is refused only at PASS.
            userGiven = true;
            userMatches = std::strcmp(Argument(line), g_options.user) == 0;
            loggedIn = false;
            sent = SendText(control, "331 Password required\r\n");
        } else if (CommandIs(line, "PASS")) {
            loggedIn =
                userGiven && userMatches && std::strcmp(Argument(line), g_options.password) == 0;
            sent = SendText(control, loggedIn ? "230 Logged in\r\n" : "530 Login incorrect\r\n");
        } else if (CommandIs(line, "QUIT")) {
            SendText(control, "221 Goodbye\r\n");
            return;
        } else if (!loggedIn) {
            // The order of the branches is the access rule: the commands tested above work without
            // a login, those below need one. Put a new command on the right side of this test.
            sent = SendText(control, "530 Please log in\r\n");
        } else if (CommandIs(line, "PASV")) {
            // Draining must come before the 227 reply. Whatever is queued now is from an earlier
            // PASV, while a connection made after the reply is the one RETR should take.
            listener.Drain();
            if (g_options.pasvDelayUs > 0) usleep(static_cast<useconds_t>(g_options.pasvDelayUs));
            const uint32_t host = ntohl(g_options.address.s_addr);
            (void)std::snprintf(reply, sizeof reply,
                                "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)\r\n", host >> 24,
                                (host >> 16) & 255, (host >> 8) & 255, host & 255,
                                listener.port >> 8, listener.port & 255);
            passive = true;
            sent = SendText(control, reply);
        } else if (CommandIs(line, "RETR")) {
            // Each PASV is good for one RETR. Without one the answer is 425 at once; with one the
            // client has five seconds to connect.
            int data = passive ? listener.AcceptWithin(5000) : -1;
            passive = false;
            if (data < 0) {
                sent = SendText(control, "425 No data connection\r\n");
            } else {
                sent = ServeRetr(control, data, Argument(line));
            }
        } else if (CommandIs(line, "TYPE")) {
            sent = SendText(control, "200 Type set\r\n");
        } else if (CommandIs(line, "PWD")) {
            sent = SendText(control, "257 \"/\" is the current directory\r\n");
        } else if (CommandIs(line, "SIZE")) {
            // 550 would tell libcurl that the file does not exist.
            sent = SendText(control, "502 No size for a query\r\n");
        } else {
            sent = SendText(control, "502 Command not implemented\r\n");
        }
        if (!sent) return;
    }
}

// All workers block in accept4 on the same socket and the kernel gives each connection to one of
// them. Further clients wait in the listen backlog until a worker finishes its session, so
// --workers limits the sessions served at once.
void Worker(int listenFd) {
    DataListener listener;
    if (!listener.Open(g_options.address)) {
        (void)std::fprintf(stderr, "tov_bench_server: cannot open a passive listener\n");
        return;
    }
    for (;;) {
        int control = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (control < 0) {
            // ECONNABORTED means that a client left before it was accepted, which says nothing
            // about the listening socket. Other errors end this worker only.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        RunSession(control, listener);
        close(control);
    }
}

long CpuMicroseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User and system time of all threads together: 1.5 s and 0.25 s give 1750000.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000L + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

// Writes one named value per line and, unlike the line on standard output, includes the number of
// waits for the client's end. A file that cannot be opened is passed over silently.
void WriteStats() {
    if (g_options.statsFile == nullptr) return;
    FILE* f = std::fopen(g_options.statsFile, "w");
    if (f == nullptr) return;
    (void)std::fprintf(f, "sessions %ld\nqueries %ld\nrecords %ld\ncpu_us %ld\neof_waits %ld\n",
                       g_sessions.load(), g_queries.load(), g_records.load(), CpuMicroseconds(),
                       g_eofWaits.load());
    (void)std::fprintf(f, "eof_timeouts %ld\n", g_eofTimeouts.load());
    (void)std::fclose(f);
}

void PrintStats() {
    // The order is sessions, queries, records, CPU microseconds, timed-out waits; a reader must go
    // by position. The flush matters because output to a pipe is otherwise held back in the
    // buffer.
    std::printf("stats %ld %ld %ld %ld %ld\n", g_sessions.load(), g_queries.load(),
                g_records.load(), CpuMicroseconds(), g_eofTimeouts.load());
    (void)std::fflush(stdout);
}

void Usage() {
    (void)std::fprintf(stderr,
                       "usage: tov_bench_server --listen ADDR:PORT [--workers N] [--wait-eof]\n"
                       "         [--eof-wait-ms N] [--pasv-delay-us N] [--max-seconds N]\n"
                       "         [--user U] [--password P] [--stats-file PATH]\n"
                       "ADDR must be a loopback address (127.0.0.0/8).\n");
}

bool ParseListen(const char* text, Options& options) {
    char host[64];
    const char* colon = std::strrchr(text, ':');
    // The host part must leave room for the terminator, so 63 characters is the most accepted.
    if (colon == nullptr || static_cast<size_t>(colon - text) >= sizeof host) return false;
    std::memcpy(host, text, static_cast<size_t>(colon - text));
    host[colon - text] = '\0';
    if (inet_pton(AF_INET, host, &options.address) != 1) return false;
    if ((ntohl(options.address.s_addr) >> 24) != 127) return false;
    long port = std::strtol(colon + 1, nullptr, 10);
    if (port <= 0 || port > 65535) return false;
    options.port = static_cast<uint16_t>(port);
    return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    bool listenGiven = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr) return false;
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Takes the value after the option and steps over it, but only if it is valid. On failure
        // the && is false, no later name matches, and the chain ends in the final else, which
        // rejects the command line.
        auto number = [&](long low, long high, long* out) {
            if (value == nullptr) return false;
            char* end = nullptr;
            long v = std::strtol(value, &end, 10);
            // Text after the digits, as in "12x", is refused. A number too large for long is
            // clamped by strtol and then fails the range check.
            if (*end != '\0' || v < low || v > high) return false;
            *out = v;
            ++i;
            return true;
        };
        long v = 0;
        if (std::strcmp(arg, "--listen") == 0 && value != nullptr) {
            if (!ParseListen(value, options)) return false;
            listenGiven = true;
            ++i;
        } else if (std::strcmp(arg, "--workers") == 0 && number(1, 256, &v)) {
            options.workers = static_cast<int>(v);
        } else if (std::strcmp(arg, "--wait-eof") == 0) {
            options.waitEof = true;
        } else if (std::strcmp(arg, "--eof-wait-ms") == 0 && number(1, 60000, &v)) {
            options.eofWaitMs = static_cast<int>(v);
        } else if (std::strcmp(arg, "--pasv-delay-us") == 0 && number(0, 5'000'000, &v)) {
            options.pasvDelayUs = v;
        } else if (std::strcmp(arg, "--max-seconds") == 0 && number(1, 86400, &v)) {
            options.maxSeconds = static_cast<int>(v);
        } else if (std::strcmp(arg, "--user") == 0 && value != nullptr) {
            options.user = value;
            ++i;
        } else if (std::strcmp(arg, "--password") == 0 && value != nullptr) {
            options.password = value;
            ++i;
        } else if (std::strcmp(arg, "--stats-file") == 0 && value != nullptr) {
            options.statsFile = value;
            ++i;
        } else {
            return false;
        }
    }
    // The default address is not a loopback one, so --listen is required.
    return listenGiven;
}

}  // namespace

int main(int argc, char** argv) {
    if (!ParseOptions(argc, argv, g_options)) {
        Usage();
        return 2;
    }
    // Stop with the process that started us.
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGUSR1);
    // Blocked before the workers are created, because threads inherit the mask. The signals then
    // stay pending for sigtimedwait below; unblocked, their default action would end the process
    // without any stats.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    (void)signal(SIGPIPE, SIG_IGN);

    int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Allows a restart on the same port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = g_options.address;
    sa.sin_port = htons(g_options.port);
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listenFd, 128) != 0) {
        (void)std::fprintf(stderr, "tov_bench_server: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }

    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(g_options.workers));
    for (int i = 0; i < g_options.workers; ++i) workers.emplace_back(Worker, listenFd);
    // Workers have no stop request and are never joined. Detaching is needed because destroying a
    // joinable std::thread calls std::terminate.
    for (auto& w : workers) w.detach();

    // Printed only once the socket is listening, so whoever reads this line can connect at once.
    std::printf("ready\n");
    (void)std::fflush(stdout);

    // SIGUSR1 asks for the counters so far, as one line on standard output.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Uses the monotonic clock, so a change of the system time does not move the stop.
    const long stopAt = now.tv_sec + g_options.maxSeconds;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec >= stopAt) break;
        // Computed anew on every pass, so repeated SIGUSR1 requests do not extend the run.
        timespec left{stopAt - now.tv_sec, 0};
        int caught = sigtimedwait(&stopSignals, nullptr, &left);
        if (caught == SIGUSR1) {
            PrintStats();
            continue;
        }
        if (caught < 0 && errno == EINTR) continue;
        // EAGAIN means that the wait ran out; the loop then goes round and the time check at its
        // top ends it.
        if (caught < 0 && errno != EAGAIN) break;
        if (caught == SIGTERM || caught == SIGINT) break;
    }
    // Both reports must come before _exit, which does not flush stdio buffers. It also runs no
    // static destructors, which matters while detached workers may still be running.
    PrintStats();
    WriteStats();
    // Workers may be blocked in a session; the process exit ends them.
    _exit(0);
}
