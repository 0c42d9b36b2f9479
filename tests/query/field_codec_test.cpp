/*
 * Checks the routines that move integers, single bytes and byte runs between variables and a wire
 * buffer. Each call works at a position the caller owns and advances it by the size moved, so a
 * record is coded by making the calls in field order. Integers have the same little-endian bytes
 * on every host, which relies on a probe of the host's byte order.
 */
#include "query/field_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace tov {
namespace {

using Bytes4 = std::array<uint8_t, 4>;

struct Int32Case {
    int32_t value;
    Bytes4 wire;
};

TEST(FieldCodec, Int32IsLittleEndianOnTheWire) {
    // 596 is 2 * 256 + 84, so 0x54 comes first, then 0x02.
    const Int32Case cases[] = {
        {-1, {0xFF, 0xFF, 0xFF, 0xFF}},         {596, {0x54, 0x02, 0x00, 0x00}},
        {0x12345678, {0x78, 0x56, 0x34, 0x12}}, {0x05020000, {0x00, 0x00, 0x02, 0x05}},
        {INT32_MIN, {0x00, 0x00, 0x00, 0x80}},
    };
    for (const Int32Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Starting at 1 makes the integer unaligned and leaves a guard byte on each side to reveal
        // a write that is too wide.
        uint8_t buf[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        uint32_t pos = 1;
        PutInt32(buf, pos, c.value);
        EXPECT_EQ(pos, 5u);
        EXPECT_EQ(buf[0], 0xAA);
        EXPECT_EQ(buf[5], 0xAA);
        EXPECT_EQ((Bytes4{buf[1], buf[2], buf[3], buf[4]}), c.wire);

        int32_t back = 0;
        pos = 1;
        GetInt32(buf, pos, back);
        EXPECT_EQ(pos, 5u);
        EXPECT_EQ(back, c.value);
    }
}

TEST(FieldCodec, HeaderSequenceEndsAtForty) {
    uint8_t buf[40] = {};
    const uint8_t pad[2] = {1, 2};
    uint32_t pos = 0;
    // Three integers, two bytes, a run of two and six integers: 12 + 2 + 2 + 24 = 40.
    PutInt32(buf, pos, 1);
    PutInt32(buf, pos, 2);
    PutInt32(buf, pos, 3);
    PutByte(buf, pos, 4);
    PutByte(buf, pos, 5);
    PutBytes(buf, pos, pad, 2);
    for (int i = 0; i < 6; ++i) PutInt32(buf, pos, i);
    EXPECT_EQ(pos, 40u);
}

TEST(FieldCodec, EmptyRunsMoveNothing) {
    uint8_t buf[4] = {9, 9, 9, 9};
    uint8_t other[4] = {1, 1, 1, 1};
    uint32_t pos = 2;
    // With length 0, neither the position nor the destination may change, in either direction.
    PutBytes(buf, pos, other, 0);
    EXPECT_EQ(pos, 2u);
    GetBytes(buf, pos, other, 0);
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(buf[2], 9);
    EXPECT_EQ(other[0], 1);
}

TEST(FieldCodec, ByteThenUnalignedInt32) {
    const uint8_t buf[5] = {0x7E, 0x78, 0x56, 0x34, 0x12};
    uint32_t pos = 0;
    uint8_t first = 0;
    int32_t value = 0;
    GetByte(buf, pos, first);
    GetInt32(buf, pos, value);
    EXPECT_EQ(first, 0x7E);
    EXPECT_EQ(value, 0x12345678);
    EXPECT_EQ(pos, 5u);
}

TEST(FieldCodec, ProbeAgreesWithTheHost) {
    const uint32_t one = 1;
    uint8_t firstByte = 0;
    // Copying the byte at the lowest address finds the order without the codec: it is 1 only when
    // the low byte is stored first.
    std::memcpy(&firstByte, &one, 1);
    EXPECT_EQ(HostByteOrder(), firstByte == 1 ? BO_LITTLE_ENDIAN : BO_BIG_ENDIAN);
}

// First uses racing on several threads all see a probed, consistent order
// (run under ThreadSanitizer to check the publication).
TEST(FieldCodec, ConcurrentFirstUsesAgree) {
    std::vector<std::thread> threads;
    std::array<Bytes4, 8> results{};
    for (size_t t = 0; t < results.size(); ++t) {
        // Each thread writes only its own element, and t is captured by value because the loop
        // goes on changing it. The codec's own state is thus all the threads share.
        threads.emplace_back([&results, t] {
            uint32_t pos = 0;
            PutInt32(results[t].data(), pos, 0x12345678);
        });
    }
    // All threads must be joined before the results are read. One that used the wrong order would
    // have left 12 34 56 78.
    for (std::thread& thread : threads) thread.join();
    for (const Bytes4& r : results) EXPECT_EQ(r, (Bytes4{0x78, 0x56, 0x34, 0x12}));
}

}  // namespace
}  // namespace tov
