// The reply reader fed the same bytes in pieces of every size and at every
// split point must give the same replies, lines and buffers.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/reply_reader.h"

namespace tov {
namespace {

struct Reply {
    bool failed = false;
    int code = 0;
    std::string lastLine;            // the buffer up to its first zero
    std::vector<std::string> lines;  // as handed to the sink
    bool operator==(const Reply& o) const {
        return failed == o.failed && code == o.code && lastLine == o.lastLine && lines == o.lines;
    }
};

std::ostream& operator<<(std::ostream& os, const Reply& r) {
    os << (r.failed ? "failed " : "") << r.code << " [" << r.lastLine << "] lines:";
    for (const auto& l : r.lines) os << " [" << l << "]";
    return os;
}

void Collect(const char* line, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(line);
}

// Feeds `stream` to one reader, the i-th piece being pieces(i) bytes long,
// and reads replies until the bytes run out or a reply fails.
template <typename Pieces>
std::vector<Reply> ReadAll(const std::string& stream, int size, Pieces pieces) {
    std::vector<Reply> replies;
    auto reader = std::make_unique<ReplyReader>();
    std::vector<char> buffer(static_cast<size_t>(size), 'Z');
    size_t offset = 0;
    int piece = 0;
    for (;;) {
        Reply reply;
        reader->BeginReply(buffer.data(), size, Collect, &reply.lines);
        ReplyReader::Step step = reader->Advance();
        while (step == ReplyReader::Step::NeedMore) {
            if (offset == stream.size()) return replies;
            size_t n = std::min({pieces(piece++), reader->FreeSpaceSize(), stream.size() - offset});
            std::memcpy(reader->FreeSpace(), stream.data() + offset, n);
            reader->Received(n);
            offset += n;
            step = reader->Advance();
        }
        reply.failed = step == ReplyReader::Step::Failed;
        reply.code = reader->Code();
        EXPECT_EQ(buffer.back(), '\0') << "buffer not zero-terminated";
        // Everything after the last line is zero.
        size_t used = std::strlen(buffer.data());
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<long>(used), buffer.end(),
                                [](char c) { return c == '\0'; }));
        reply.lastLine = buffer.data();
        replies.push_back(reply);
        if (reply.failed) return replies;
    }
}

// Every split of the stream into two pieces, and pieces of every fixed size.
void ExpectSameForEverySplit(const std::string& stream, int size,
                             const std::vector<Reply>& expected) {
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        auto two = [&](int i) { return i == 0 ? cut : stream.size(); };
        ASSERT_EQ(ReadAll(stream, size, two), expected) << "split at " << cut;
    }
    for (size_t each = 1; each <= stream.size(); ++each) {
        ASSERT_EQ(ReadAll(stream, size, [&](int) { return each; }), expected)
            << "pieces of " << each;
    }
}

TEST(ReplyReader, RepliesDoNotDependOnHowTheBytesArrive) {
    const std::string stream =
        "220 ready\r\n"
        "230-Welcome\r\n230-  to the\r\n230 server\r\n"
        // A "ddd-" reply ends only at "ddd " with the same code; the lines
        // between may hold any text, other codes and a bare code included.
        "150-start\r\nno number here\r\n 226 indented\r\n151 other code\r\n150\r\n"
        "150-again\r\n150 end\r\n"
        "ab\r\n"  // a line shorter than four characters ends a reply it starts
        // No three-digit code first: each line's fourth byte decides, as for
        // any reply that carries "ddd-" on every line but the last.
        " 12-x\r\nfoo-bar\r\ndone\r\n"
        "331 password\n"  // LF alone ends a line
        "227 Entering Passive Mode (127,0,0,1,4,1)\r\n";
    const std::vector<Reply> expected = {
        {false, 220, "220 ready\r\n", {"220 ready\r\n"}},
        {false, 230, "230 server\r\n", {"230-Welcome\r\n", "230-  to the\r\n", "230 server\r\n"}},
        {false,
         150,
         "150 end\r\n",
         {"150-start\r\n", "no number here\r\n", " 226 indented\r\n", "151 other code\r\n",
          "150\r\n", "150-again\r\n", "150 end\r\n"}},
        {false, 0, "ab\r\n", {"ab\r\n"}},
        {false, 12, "done\r\n", {" 12-x\r\n", "foo-bar\r\n", "done\r\n"}},
        {false, 331, "331 password\n", {"331 password\n"}},
        {false,
         227,
         "227 Entering Passive Mode (127,0,0,1,4,1)\r\n",
         {"227 Entering Passive Mode (127,0,0,1,4,1)\r\n"}},
    };
    ExpectSameForEverySplit(stream, 1024, expected);
}

// A NUL byte from the server inside the first three characters does not
// change where the reply ends: the fourth byte alone decides.
TEST(ReplyReader, NulBytesDoNotEndAContinuedReply) {
    const std::string stream("23\0-first\r\n230 end\r\n", 20);
    const std::vector<Reply> expected = {{false, 230, "230 end\r\n", {"23", "230 end\r\n"}}};
    ExpectSameForEverySplit(stream, 1024, expected);
}

TEST(ReplyReader, OverlongLineIsCutAtTheBufferAndItsRestDropped) {
    const std::string longLine = "500-" + std::string(100, 'x') + "\r\n";
    const std::string stream = longLine + "500 end\r\n" + "220 next\r\n";
    const std::string kept = longLine.substr(0, 15);
    const std::vector<Reply> expected = {
        {false, 500, "500 end\r\n", {kept, "500 end\r\n"}},
        {false, 220, "220 next\r\n", {"220 next\r\n"}},
    };
    ExpectSameForEverySplit(stream, 16, expected);

    // A buffer too small for the code's digits still keeps what fits.
    ExpectSameForEverySplit("4321 x\r\n", 3, {{false, 43, "43", {"43"}}});
    // The end of a multi-line reply does not depend on what the buffer keeps.
    ExpectSameForEverySplit("230-x\r\nfree\r\n230 y\r\n", 3,
                            {{false, 23, "23", {"23", "fr", "23"}}});
    // Room for the terminator alone: the reply still ends, with no code.
    ExpectSameForEverySplit("220 x\r\n221 y\r\n", 1, {{false, 0, "", {""}}, {false, 0, "", {""}}});
}

TEST(ReplyReader, ReplyLargerThanTheLimitFails) {
    const std::string line = "100-" + std::string(994, 'a') + "\r\n";  // 1000 bytes
    std::string fits;
    for (int i = 0; i < 65; ++i) fits += line;
    fits += "100 end\r\n";
    ASSERT_LE(fits.size(), kMaxReplyBytes);
    std::vector<Reply> replies = ReadAll(fits, 1024, [](int) { return size_t{1500}; });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].failed);
    EXPECT_EQ(replies[0].lines.size(), 66u);

    std::string endless;
    for (int i = 0; i < 100; ++i) endless += line;
    replies = ReadAll(endless, 1024, [](int) { return size_t{1}; });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].failed);
    EXPECT_EQ(replies[0].lines.size(), kMaxReplyBytes / 1000);
}

TEST(ReplyReader, KeptBytesAreDroppedOnReset) {
    auto reader = std::make_unique<ReplyReader>();
    char buffer[64];
    const char bytes[] = "220 one\r\n221 two\r\n";
    reader->BeginReply(buffer, sizeof buffer, nullptr, nullptr);
    ASSERT_EQ(reader->Advance(), ReplyReader::Step::NeedMore);
    std::memcpy(reader->FreeSpace(), bytes, sizeof bytes - 1);
    reader->Received(sizeof bytes - 1);
    ASSERT_EQ(reader->Advance(), ReplyReader::Step::Complete);
    EXPECT_EQ(reader->Code(), 220);
    reader->Reset();
    reader->BeginReply(buffer, sizeof buffer, nullptr, nullptr);
    EXPECT_EQ(reader->Advance(), ReplyReader::Step::NeedMore);
}

}  // namespace
}  // namespace tov
