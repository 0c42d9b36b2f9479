// Reads FTP replies from bytes as they arrive, in pieces of any size, and
// keeps the bytes after a reply's last line feed for the next reply. Pure:
// the session feeds it what recv returned; tests and fuzzers feed it directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tov {

// A whole reply (all its lines together) larger than this fails the read, so
// that endless continuation lines cannot hold a call forever.
inline constexpr size_t kMaxReplyBytes = size_t{64} * 1024;
// Room for bytes received but not yet consumed.
inline constexpr size_t kReplyReaderBufferSize = 4096;

class ReplyReader {
public:
    enum class Step { NeedMore, Complete, Failed };

    // Called with each complete line, CR LF included, zero-terminated.
    using LineSink = void (*)(const char* line, void* context);

    // Starts one reply into `buffer` of `size` bytes (size >= 1).
    void BeginReply(char* buffer, int size, LineSink sink, void* context);
    // Consumes kept bytes; Complete once the reply's last line has ended,
    // Failed once the reply has grown past kMaxReplyBytes (or BeginReply had
    // no room). Both then stay until the next BeginReply.
    Step Advance();
    // Where the next received bytes go, and how many fit.
    char* FreeSpace();
    size_t FreeSpaceSize() const;
    // Records that `count` bytes were received into FreeSpace().
    void Received(size_t count);
    // The reply code once Complete (0 when no line carried a number).
    int Code() const { return m_code; }
    // Drops kept bytes: the connection they came from is gone.
    void Reset();

private:
    enum class State { Reading, Complete, Failed };

    char m_pending[kReplyReaderBufferSize];
    size_t m_begin = 0;
    size_t m_end = 0;
    char* m_buffer = nullptr;
    int m_size = 0;
    int m_lineLength = 0;
    size_t m_replyBytes = 0;
    int m_code = 0;
    LineSink m_sink = nullptr;
    void* m_context = nullptr;
    State m_state = State::Failed;
};

}  // namespace tov
