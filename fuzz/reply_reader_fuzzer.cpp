// The control connection as the server sends it: any bytes, arriving in
// pieces of any size. The reader must never write outside the reply buffer,
// must keep it zero-terminated, and must give the same replies whatever the
// split points; where the bytes form well-shaped replies its codes and last
// lines must match a plain line-by-line model.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "session/ftp_ctrl.h"
#include "session/reply_parser.h"
#include "session/reply_reader.h"

namespace {

using tov::ReplyReader;

struct ReplyEvent {
    bool failed = false;
    int code = 0;
    std::string buffer;  // all `size` bytes of the reply buffer
    std::string lines;   // every line handed to the sink, in order
};

struct SinkState {
    std::string lines;
    size_t size = 0;
};

void CollectLine(const char* line, void* context) {
    auto* state = static_cast<SinkState*>(context);
    size_t length = std::strlen(line);
    // The reader hands out lines from storage it bounds; a line can never be
    // longer than a whole reply may be.
    tovfuzz::Check(length <= tov::kMaxReplyBytes, "line longer than a reply may be");
    state->lines.append(line, length);
    state->lines.push_back('\n');
}

// Cuts the stream into pieces; 0 in `pattern` means one byte at a time.
class Splitter {
public:
    explicit Splitter(uint32_t pattern) : m_state(pattern) {}
    size_t Next() {
        if (m_state == 0) return 1;
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        switch (m_state & 3) {
            case 0:
                return 1;
            case 1:
                return 1 + (m_state >> 8) % 8;
            case 2:
                return 1 + (m_state >> 8) % 128;
            default:
                return 1 + (m_state >> 8) % 5000;
        }
    }

private:
    uint32_t m_state;
};

// Reads replies until the stream ends or a reply fails, as a session would.
std::vector<ReplyEvent> ReadAll(const uint8_t* stream, size_t length, int size, uint32_t pattern) {
    std::vector<ReplyEvent> events;
    auto reader = std::make_unique<ReplyReader>();
    Splitter splitter(pattern);
    size_t offset = 0;
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(size)]);
    // Each reply consumes at least one byte, so this bounds the loop.
    for (size_t reply = 0; reply <= length; ++reply) {
        SinkState sink;
        std::memset(buffer.get(), 0x5A, static_cast<size_t>(size));
        reader->BeginReply(buffer.get(), size, CollectLine, &sink);
        ReplyReader::Step step = reader->Advance();
        while (step == ReplyReader::Step::NeedMore) {
            if (offset == length) return events;  // the connection closed
            size_t room = reader->FreeSpaceSize();
            tovfuzz::Check(room > 0, "reader wants bytes but has no room for them");
            size_t piece = splitter.Next();
            if (piece > room) piece = room;
            if (piece > length - offset) piece = length - offset;
            std::memcpy(reader->FreeSpace(), stream + offset, piece);
            reader->Received(piece);
            offset += piece;
            step = reader->Advance();
        }
        ReplyEvent event;
        event.failed = step == ReplyReader::Step::Failed;
        event.code = reader->Code();
        event.buffer.assign(buffer.get(), static_cast<size_t>(size));
        event.lines = sink.lines;
        if (!event.failed) {
            tovfuzz::Check(buffer[static_cast<size_t>(size) - 1] == '\0',
                           "reply buffer not zero-terminated");
        }
        events.push_back(event);
        if (event.failed) return events;
    }
    tovfuzz::Fail("more replies than bytes");
}

// The replies a line-by-line reader gives, as long as every line fits the
// buffer and holds no NUL; stops at the first reply it cannot tell.
std::vector<ReplyEvent> Model(const uint8_t* stream, size_t length, int size) {
    std::vector<ReplyEvent> events;
    size_t offset = 0;
    while (offset < length) {
        ReplyEvent event;
        size_t replyBytes = 0;
        bool ended = false;
        bool first = true;
        std::string opening;  // the code of a reply opened by "ddd-"
        while (!ended) {
            const void* lf = std::memchr(stream + offset, '\n', length - offset);
            if (lf == nullptr) return events;  // incomplete at the end of the stream
            size_t lineLength =
                static_cast<size_t>(static_cast<const uint8_t*>(lf) - stream) + 1 - offset;
            replyBytes += lineLength;
            if (lineLength > static_cast<size_t>(size) - 1 || replyBytes >= tov::kMaxReplyBytes ||
                std::memchr(stream + offset, '\0', lineLength) != nullptr) {
                return events;  // the implementation's own choice from here on
            }
            std::string line(reinterpret_cast<const char*>(stream + offset), lineLength);
            offset += lineLength;
            int code = 0;
            if (tov::ParseReplyCode(line.c_str(), &code)) event.code = code;
            event.lines += line;
            event.lines.push_back('\n');
            const bool hyphen = line.size() >= 4 && line[3] == '-';
            if (first) {
                // RFC 959 4.2: "ddd-" opens a reply that only "ddd " ends.
                first = false;
                if (hyphen && std::isdigit(static_cast<unsigned char>(line[0])) &&
                    std::isdigit(static_cast<unsigned char>(line[1])) &&
                    std::isdigit(static_cast<unsigned char>(line[2]))) {
                    opening = line.substr(0, 3);
                }
                ended = !hyphen;
            } else if (!opening.empty()) {
                ended = line.compare(0, 3, opening) == 0 && line.size() >= 4 && line[3] == ' ';
            } else {
                ended = !hyphen;
            }
            if (ended) {
                event.buffer.assign(static_cast<size_t>(size), '\0');
                event.buffer.replace(0, line.size(), line);
            }
        }
        events.push_back(event);
    }
    return events;
}

bool SameEvent(const ReplyEvent& a, const ReplyEvent& b) {
    return a.failed == b.failed && a.code == b.code && a.buffer == b.buffer && a.lines == b.lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tovfuzz::ByteSource source(data, size);
    // Every caller passes 1024; small buffers exercise the long-line rule.
    uint8_t sizeByte = source.Byte();
    int bufferSize = (sizeByte & 0x80) != 0 ? 1 + (sizeByte & 0x3F) : tov::kLineBufferSize;
    uint32_t pattern = 0;
    for (int i = 0; i < 4; ++i) pattern = (pattern << 8) | source.Byte();
    if (pattern == 0) pattern = 1;

    auto stream = tovfuzz::ExactCopy(source.Rest(), source.RestSize());
    size_t length = source.RestSize();

    std::vector<ReplyEvent> split = ReadAll(stream.get(), length, bufferSize, pattern);
    std::vector<ReplyEvent> bytewise = ReadAll(stream.get(), length, bufferSize, 0);
    tovfuzz::Check(split.size() == bytewise.size(), "reply count depends on split points");
    for (size_t i = 0; i < split.size(); ++i) {
        tovfuzz::Check(SameEvent(split[i], bytewise[i]), "reply depends on split points");
    }

    std::vector<ReplyEvent> model = Model(stream.get(), length, bufferSize);
    tovfuzz::Check(model.size() <= split.size(), "reader gave up on well-shaped replies");
    for (size_t i = 0; i < model.size(); ++i) {
        tovfuzz::Check(SameEvent(model[i], split[i]), "reply differs from the line model");
    }
    return 0;
}
