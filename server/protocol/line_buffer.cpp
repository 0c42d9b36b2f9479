/*
 * Bytes collect in one string until an LF turns up; Next reports at most one event a call, so a
 * caller repeats it until None after each Append.
 */
#include "server/protocol/line_buffer.h"

namespace tov::server {

void LineBuffer::Append(const char* data, size_t length) { m_pending.append(data, length); }

LineBuffer::Event LineBuffer::Next(std::string& line) {
    for (;;) {
        // m_scanned passes over bytes already searched, so a line arriving in small pieces is not
        // searched from its start each time.
        const size_t lf = m_pending.find('\n', m_scanned);
        if (lf == std::string::npos) {
            m_scanned = m_pending.size();
            if (m_skipping) {
                m_pending.clear();
                m_scanned = 0;
                return Event::None;
            }
            if (m_pending.size() > m_max) {
                m_pending.clear();
                m_scanned = 0;
                m_skipping = true;
                return Event::Overlong;
            }
            return Event::None;
        }
        const bool skipped = m_skipping;
        size_t length = lf;
        if (length > 0 && m_pending[length - 1] == '\r') --length;
        const bool tooLong = length > m_max;
        if (!skipped && !tooLong) line.assign(m_pending, 0, length);
        m_pending.erase(0, lf + 1);
        m_scanned = 0;
        m_skipping = false;
        // This was the tail of a line already reported as Overlong; the loop goes on to the next
        // one.
        if (skipped) continue;
        return tooLong ? Event::Overlong : Event::Line;
    }
}

}  // namespace tov::server
