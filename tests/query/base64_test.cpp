/*
 * Checks the base64 encoder and decoder on fixed texts, on round trips and at the limits of their
 * buffers. The encoder returns the number of characters written, or 0 when it writes nothing, and
 * adds no terminator, so the tests build strings from that count. The decoder returns the number
 * of bytes, or -1 for text it refuses. Buffers prefilled with "#" show whether anything was
 * written past the reported end.
 */
#include "query/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "query/peer_formats.h"

namespace tov {
namespace {

struct KnownText {
    const char* bytes;
    const char* text;
};

// RFC 4648 section 10 vectors, plus bytes that select "+" and "/".
TEST(Base64Encode, KnownVectors) {
    // Lengths come from strlen, so no input may contain a zero byte. In the last row the bits of
    // FB FF split into 62, 63 and 60, which gives "+", "/" and "8", then one pad.
    const KnownText cases[] = {
        {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},      {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="},
    };
    for (const KnownText& c : cases) {
        SCOPED_TRACE(c.text);
        char out[16];
        const int32_t len = static_cast<int32_t>(std::strlen(c.bytes));
        const int32_t written =
            Base64Encode(reinterpret_cast<const uint8_t*>(c.bytes), len, out, sizeof out);
        EXPECT_EQ(std::string(out, static_cast<size_t>(written)), c.text);
    }
}

struct LengthCase {
    int32_t len;
    int32_t chars;
    int32_t pads;
};

TEST(Base64Encode, LengthAndPadding) {
    // Every started group of three bytes costs four characters: 1 byte gives 4 with two pads, and
    // 636 bytes give 212 * 4 = 848 with none.
    const LengthCase cases[] = {{1, 4, 2}, {2, 4, 1}, {3, 4, 0}, {636, 848, 0}};
    std::vector<uint8_t> data(636);
    // Varied bytes make a swapped or skipped group show up in the round trip.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.len);
        std::vector<char> out(1024, '#');
        const int32_t written = Base64Encode(data.data(), c.len, out.data(), 1024);
        ASSERT_EQ(written, c.chars);
        const std::string text(out.data(), static_cast<size_t>(written));
        // The last character that is not a pad sits just before the pads, so the difference is
        // pads + 1. For one byte: size 4, index 1, difference 3 = 2 + 1.
        EXPECT_EQ(text.size() - text.find_last_not_of('='), static_cast<size_t>(c.pads) + 1);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(out[static_cast<size_t>(written)], '#') << "no NUL or other byte is added";

        uint8_t back[640];
        ASSERT_EQ(Base64Decode(text.data(), written, back, sizeof back), c.len);
        EXPECT_EQ(std::memcmp(back, data.data(), static_cast<size_t>(c.len)), 0);
    }
}

struct CapacityCase {
    int32_t len;
    int32_t capacity;
    int32_t expected;
};

// Exactly the needed room encodes in full; one character less writes nothing.
TEST(Base64Encode, CapacityEdge) {
    // A length of 637 starts a 213th group and so needs 852 characters. Zero or negative lengths
    // and capacities also give 0.
    const CapacityCase cases[] = {
        {1, 4, 4},    {1, 3, 0},     {2, 4, 4}, {2, 3, 0},       {3, 4, 4},
        {3, 3, 0},    {4, 8, 8},     {4, 7, 0}, {636, 848, 848}, {636, 847, 0},
        {0, 1024, 0}, {-1, 1024, 0}, {3, 0, 0}, {3, -5, 0},      {637, 852, 852},
    };
    uint8_t data[637] = {};
    for (const CapacityCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "len " << c.len << " capacity " << c.capacity);
        // The real buffer is larger than the capacity passed in, so a write beyond that capacity
        // lands on a "#" and is seen.
        std::vector<char> out(1024, '#');
        EXPECT_EQ(Base64Encode(data, c.len, out.data(), c.capacity), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(std::string(out.begin(), out.end()), std::string(1024, '#'));
        } else {
            EXPECT_EQ(out[static_cast<size_t>(c.expected)], '#');
        }
    }
}

TEST(Base64Encode, HugeLengthDoesNotWrapIntoASmallNeed) {
    uint8_t data[1] = {0};
    char out[8] = {};
    // The true need is 715827883 * 4 = 2863311532, which is negative when wrapped to int32_t and
    // would pass a plain comparison with the capacity. The call must return before reading, as
    // data holds one byte.
    EXPECT_EQ(Base64Encode(data, INT32_MAX, out, INT32_MAX), 0);
}

struct DecodeCase {
    const char* text;
    int32_t expected;
};

TEST(Base64Decode, RejectsWhatIsNotBase64) {
    // Padding may be left out entirely ("Zg") but not in part ("Zg="). A lone "Z" carries 6 bits,
    // too few for a byte. Empty text is valid and gives 0, while line ends and the URL-style "-"
    // and "_" are refused.
    const DecodeCase cases[] = {
        {"Zg==", 1},  {"Zg", 1},    {"Zm8", 2},   {"Zm9v", 3},  {"", 0},
        {"Z", -1},    {"Zg=", -1},  {"Z===", -1}, {"Zg=A", -1}, {"Zm9v\n", -1},
        {"Zm-v", -1}, {"Zm_v", -1}, {"=Zg=", -1},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[8];
        EXPECT_EQ(Base64Decode(c.text, static_cast<int32_t>(std::strlen(c.text)), out, sizeof out),
                  c.expected);
    }
    uint8_t small[2];
    // Valid text is refused too when its 3 bytes do not fit the 2 available.
    EXPECT_EQ(Base64Decode("Zm9v", 4, small, sizeof small), -1);
}

}  // namespace
}  // namespace tov
