// Reads FTP replies from bytes as they arrive, in pieces of any size, and
// keeps the bytes after a reply's last line feed for the next reply. Pure:
// the session feeds it what recv returned; tests and fuzzers feed it directly.
//
// Where a reply ends: a first line "ddd-" opens a multi-line reply that ends
// at the first line "ddd " with the same code, whatever the lines between
// hold (RFC 959 4.2). A first line whose fourth byte is '-' but that does not
// start with three digits goes on while each further line's fourth byte is
// '-'. Any other first line is the whole reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "session/reply_parser.h"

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

    // Starts one reply into `buffer` of `size` bytes (size >= 1). With
    // firstLineNeedsCode, a first line that carries no reply code is the
    // whole reply (Code() 0), whatever its fourth byte.
    void BeginReply(char* buffer, int size, LineSink sink, void* context,
                    bool firstLineNeedsCode = false);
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
    // Whether bytes received after the last reply are kept: before a TLS
    // handshake, such bytes came in clear and belong to no reply.
    bool HasPending() const { return m_begin < m_end; }
    // Drops kept bytes: the connection they came from is gone.
    void Reset();

private:
    enum class State { Reading, Complete, Failed };
    // How the reply under way ends (decided by its first line).
    enum class Form { FirstLine, UntilClosingCode, WhileHyphenated };

    bool EndsReply();

    char m_pending[kReplyReaderBufferSize];
    size_t m_begin = 0;
    size_t m_end = 0;
    char* m_buffer = nullptr;
    int m_size = 0;
    int m_lineLength = 0;
    // The first bytes of the line under way, whatever the buffer's size.
    char m_head[kReplyLineHeadSize] = {};
    size_t m_headLength = 0;
    // The first line's head, once it opened a multi-line reply.
    char m_opening[kReplyLineHeadSize] = {};
    Form m_form = Form::FirstLine;
    bool m_firstLineNeedsCode = false;
    size_t m_replyBytes = 0;
    int m_code = 0;
    LineSink m_sink = nullptr;
    void* m_context = nullptr;
    State m_state = State::Failed;
};

}  // namespace tov
