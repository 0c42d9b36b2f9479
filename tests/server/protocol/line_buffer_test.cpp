/*
 * Runs LineBuffer through a table of inputs, checking how it cuts a byte stream into lines and
 * reports those over a limit. Events feeds the pieces of a case to a new buffer, drains it after
 * each piece and flattens the outcome into strings, which the test compares with the expected
 * list.
 */
#include "server/protocol/line_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tov::server {
namespace {

// Feeds pieces in order and records every event as "L:text" or "OVERLONG".
std::vector<std::string> Events(const std::vector<std::string>& pieces, size_t max) {
    LineBuffer buffer(max);
    std::vector<std::string> events;
    for (const std::string& piece : pieces) {
        buffer.Append(piece.data(), piece.size());
        std::string line;
        // Next runs until None because one piece can complete several lines, and a piece that
        // completes none adds no event.
        for (LineBuffer::Event e; (e = buffer.Next(line)) != LineBuffer::Event::None;) {
            events.push_back(e == LineBuffer::Event::Line ? "L:" + line : "OVERLONG");
        }
    }
    return events;
}

struct LineCase {
    const char* what;
    std::vector<std::string> pieces;
    size_t max;
    std::vector<std::string> expected;
};

TEST(LineBuffer, CutsLinesAndRefusesOverlongOnes) {
    // 40 characters are well over the limit of 16 used below. In the case of many pieces, 80
    // arrive before the line end and still give one OVERLONG, and NOOP is then read normally.
    const std::string longText(40, 'x');
    const LineCase cases[] = {
        {"CR LF and bare LF", {"USER aa\r\nPASS zq\n"}, 16, {"L:USER aa", "L:PASS zq"}},
        {"a line split over pieces", {"US", "ER a", "a\r", "\n"}, 16, {"L:USER aa"}},
        {"no line end yet", {"NOOP"}, 16, {}},
        {"empty line", {"\r\n"}, 16, {"L:"}},
        {"line of exactly the limit",
         {std::string(16, 'y') + "\n"},
         16,
         {"L:" + std::string(16, 'y')}},
        {"overlong line in one piece, then a good one",
         {longText + "\r\nNOOP\r\n"},
         16,
         {"OVERLONG", "L:NOOP"}},
        {"overlong line over many pieces is reported once",
         {longText, longText, "\nNOOP\n"},
         16,
         {"OVERLONG", "L:NOOP"}},
        {"CR inside a line stays", {"A\rB\n"}, 16, {"L:A\rB"}},
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(Events(c.pieces, c.max), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace tov::server
