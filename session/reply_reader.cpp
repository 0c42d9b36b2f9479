/*
 * Splits a byte stream into FTP replies, one byte at a time. The caller starts with BeginReply,
 * then calls Advance; on NeedMore it receives into FreeSpace, records the count with Received and
 * calls Advance again. BeginReply clears the state of one reply but leaves m_begin and m_end
 * alone, so bytes that arrived behind a finished reply become the start of the next.
 */
#include "session/reply_reader.h"

#include <cstring>

#include "session/reply_parser.h"

namespace tov {

void ReplyReader::BeginReply(char* buffer, int size, LineSink sink, void* context,
                             bool firstLineNeedsCode) {
    m_firstLineNeedsCode = firstLineNeedsCode;
    m_buffer = buffer;
    m_size = buffer != nullptr && size > 0 ? size : 0;
    m_lineLength = 0;
    m_headLength = 0;
    m_form = Form::FirstLine;
    m_replyBytes = 0;
    m_code = 0;
    m_sink = sink;
    m_context = context;
    m_state = m_size > 0 ? State::Reading : State::Failed;
    if (m_size > 0) std::memset(m_buffer, 0, static_cast<size_t>(m_size));
}

ReplyReader::Step ReplyReader::Advance() {
    if (m_state == State::Complete) return Step::Complete;
    if (m_state == State::Failed) return Step::Failed;
    while (m_begin < m_end) {
        const char c = m_pending[m_begin++];
        // The byte that reaches the limit is still accepted; the next one fails the reply, even if
        // it is a line feed.
        if (++m_replyBytes > kMaxReplyBytes) {
            m_state = State::Failed;
            return Step::Failed;
        }
        // Bytes past the room of the buffer are dropped up to the line feed;
        // the last byte of the buffer always stays zero.
        if (m_lineLength < m_size - 1) m_buffer[m_lineLength++] = c;
        // Kept apart from m_buffer, which may be too small: with a size of 4 it stores three bytes
        // and would lose the hyphen.
        if (m_headLength < sizeof m_head) m_head[m_headLength++] = c;
        if (c != '\n') continue;

        int code = 0;
        // The last line with a number wins, so an inner line "12 files" sets 12 until the closing
        // "230 " line restores 230.
        if (ParseReplyCode(m_buffer, &code)) m_code = code;
        if (m_sink != nullptr) m_sink(m_buffer, m_context);
        if (EndsReply()) {
            m_state = State::Complete;
            return Step::Complete;
        }
        // Cleared only between lines, so the last line is still in the caller's buffer after
        // Complete.
        std::memset(m_buffer, 0, static_cast<size_t>(m_size));
        m_lineLength = 0;
        m_headLength = 0;
    }
    // Everything kept has been used: the next bytes go to the front.
    m_begin = 0;
    m_end = 0;
    return Step::NeedMore;
}

// Decides, at the end of a line, whether it was the reply's last one.
bool ReplyReader::EndsReply() {
    switch (m_form) {
        case Form::FirstLine:
            if (m_firstLineNeedsCode && m_code == 0) return true;
            if (OpensMultiLineReply(m_head, m_headLength)) {
                std::memcpy(m_opening, m_head, sizeof m_opening);
                m_form = Form::UntilClosingCode;
                return false;
            }
            if (IsContinuationLine(m_head, m_headLength)) {
                m_form = Form::WhileHyphenated;
                return false;
            }
            return true;
        case Form::UntilClosingCode:
            return ClosesMultiLineReply(m_head, m_headLength, m_opening);
        case Form::WhileHyphenated:
            return !IsContinuationLine(m_head, m_headLength);
    }
    return true;
}

char* ReplyReader::FreeSpace() { return m_pending + m_end; }

// Consumed bytes free no room until Advance has used up everything: with m_end at 4096 this is 0,
// wherever m_begin stands.
size_t ReplyReader::FreeSpaceSize() const { return sizeof m_pending - m_end; }

void ReplyReader::Received(size_t count) {
    size_t room = FreeSpaceSize();
    m_end += count < room ? count : room;
}

void ReplyReader::Reset() {
    m_begin = 0;
    m_end = 0;
}

}  // namespace tov
