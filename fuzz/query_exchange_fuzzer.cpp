// One whole query exchange through CFtpCtrl::Query, with the server's side
// taken from the input: the control replies after the 227 (the reply to
// RETR and the closing reply, any bytes) and everything on the data
// connection. The result must stay within 0..maxCount or be -1, no record
// may land outside the caller's array of exactly maxCount records, the
// records stored must be those on the wire, and the data connection must
// be closed on every way out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "fuzz/fuzz_input.h"
#include "query/query_formats.h"
#include "session/ftp_ctrl.h"

namespace {

using tov::DirRecord;

// One listener for every input; each data connection is one input's.
struct DataListener {
    int fd = -1;
    uint16_t port = 0;
    DataListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(fd, 8) != 0) {
            tovfuzz::Fail("cannot listen on 127.0.0.1");
        }
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
};

// Accepts the exchange's data connection, sends `data` and closes it.
void ServeData(int listener, const uint8_t* data, size_t size) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) break;  // the client closed early: it may
        data += n;
        size -= static_cast<size_t>(n);
    }
    ::close(fd);
}

bool WriteAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static DataListener listener;

    tovfuzz::ByteSource source(data, size);
    const uint8_t selector = source.Byte();
    const int32_t maxCount = selector < 128 ? 1 : selector < 240 ? 20 : selector % 4;
    size_t controlLength = source.Byte();
    controlLength |= static_cast<size_t>(source.Byte()) << 8;
    if (controlLength > source.RestSize()) controlLength = source.RestSize();
    auto control = tovfuzz::ExactCopy(source.Rest(), controlLength);
    const size_t dataLength = source.RestSize() - controlLength;
    auto wire = tovfuzz::ExactCopy(source.Rest() + controlLength, dataLength);

    // The control connection: the 227 naming the listener, then the input's
    // replies, then the end of the stream, so no read ever waits.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        tovfuzz::Fail("socketpair");
    char passive[96];
    (void)std::snprintf(passive, sizeof passive, "227 Entering Passive Mode (127,0,0,1,%u,%u)\r\n",
                        listener.port / 256u, listener.port % 256u);
    if (!WriteAll(pair[1], passive, std::strlen(passive)) ||
        !WriteAll(pair[1], control.get(), controlLength)) {
        tovfuzz::Fail("control replies do not fit the socket buffer");
    }
    ::shutdown(pair[1], SHUT_WR);

    std::thread server(ServeData, listener.fd, wire.get(), dataLength);

    tov::CFtpCtrl session;
    session.m_ctrlSocket = pair[0];
    session.m_serverAddr.sin_family = AF_INET;
    session.m_serverAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    DirRecord query;
    std::memset(&query, 0, sizeof query);
    std::memcpy(query.Name, "fuzz", 5);
    const size_t room = maxCount > 0 ? static_cast<size_t>(maxCount) : 1;
    std::unique_ptr<DirRecord[]> out(new DirRecord[room]);
    std::memset(out.get(), 0xA5, room * sizeof(DirRecord));
    int32_t total = -12345;
    const int result = session.Query(tov::QK_PRIMARY, &query, 0, maxCount, out.get(), &total);
    server.join();

    tovfuzz::Check(result >= -1 && result <= (maxCount > 0 ? maxCount : 0), "result out of range");
    tovfuzz::Check(session.m_dataSocket == tov::kNoSocket, "data connection left open");
    if (dataLength < tov::kQueryHeaderSize) {
        tovfuzz::Check(result == -1, "an exchange without a whole header succeeded");
    }
    if (result >= 0) {
        // A success means a whole header arrived: check what it announced.
        uint8_t header[tov::kQueryHeaderSize];
        std::memcpy(header, wire.get(), sizeof header);
        tov::QueryHeader decoded{};
        const uint8_t key = tov::DecodeQueryHeader(header, decoded);
        tovfuzz::Check(total == decoded.Total, "total is not the header's Total");
        const uint32_t expected = decoded.Count < static_cast<uint32_t>(maxCount > 0 ? maxCount : 0)
                                      ? decoded.Count
                                      : static_cast<uint32_t>(maxCount);
        tovfuzz::Check(static_cast<uint32_t>(result) == expected,
                       "result is not min(Count, maxCount)");
        for (int i = 0; i < result; ++i) {
            uint8_t record[tov::kWireRecordSize];
            std::memcpy(record, wire.get() + tov::kQueryHeaderSize + i * tov::kWireRecordSize,
                        sizeof record);
            DirRecord want;
            tov::DecodeDirRecord(record, key, want);
            // Decoding clears every byte of a record, padding included.
            // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
            const bool same = std::memcmp(&want, &out[static_cast<size_t>(i)], sizeof want) == 0;
            tovfuzz::Check(same, "stored record differs from the wire");
        }
    }
    if (session.m_ctrlSocket != tov::kNoSocket) {
        ::close(session.m_ctrlSocket);
        session.m_ctrlSocket = tov::kNoSocket;
    }
    ::close(pair[1]);
    return 0;
}
