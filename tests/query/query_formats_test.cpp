/*
 * Checks the byte layout and XOR scrambling of directory queries and records, by comparing raw
 * bytes at fixed offsets and by sending values through an encoder and back through its decoder.
 * The request tests start from a cleared DirRecord, fill some members, encode it, and mostly undo
 * the scrambling with PlainImage before looking at flags or body bytes. The header and record
 * tests use local wire buffers under several keys, including 0, which leaves the bytes as they
 * are. The last two tests cover how the scrambling key is chosen.
 */
#include "query/query_formats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "query/peer_formats.h"

namespace tov {
namespace {

constexpr uint8_t kKey = 0x5A;

// Clears with memset rather than member by member so that padding is zero too; the round-trip test
// compares whole records with memcmp and depends on that.
DirRecord EmptyRecord() {
    DirRecord record;
    std::memset(&record, 0, sizeof record);
    return record;
}

// N is deduced from the array member, so the whole member is cleared. The text's own NUL is not
// copied: the terminator comes from the clearing, so text must be shorter than N to end up
// terminated.
template <size_t N>
void SetText(char (&member)[N], const char* text) {
    std::memset(member, 0, N);
    std::memcpy(member, text, std::strlen(text));
}

// The request image with its scrambling undone.
std::vector<uint8_t> PlainImage(const RequestImage& image) {
    std::vector<uint8_t> plain(image.begin(), image.end());
    // The key byte is zero before scrambling, so on the wire it holds the key itself (0 ^ key). It
    // has to be copied out first, because the loop turns that same byte into zero when it reaches
    // it.
    const uint8_t key = plain[kKeyByteOffset];
    for (uint8_t& b : plain) b = static_cast<uint8_t>(b ^ key);
    return plain;
}

// Assembles the little-endian flags word from header bytes 16 to 19 of an unscrambled image. Flags
// 0x1B1, for instance, arrive as B1 01 00 00.
int32_t FlagsOf(const std::vector<uint8_t>& plain) {
    return plain[16] | plain[17] << 8 | plain[18] << 16 | plain[19] << 24;
}

// Spells out all 40 header bytes before scrambling. The integers are little-endian: the body
// length 54 02 00 00 is 0x254, or 596, and the count 14 00 00 00 is 20. Each byte is expected on
// the wire XORed with the key.
TEST(EncodeQueryRequest, HeaderBytesOfAPrimaryRequest) {
    const RequestImage image = EncodeQueryRequest(QK_PRIMARY, EmptyRecord(), 7, 20, kKey);
    const uint8_t expected[40] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x05, 0xFF, 0xFF, 0xFF, 0xFF,  // 0..11
        0x20, 0x00, 0x00, 0x00,                                                  // marker, key
        0x00, 0x00, 0x00, 0x00,                                                  // flags
        0x54, 0x02, 0x00, 0x00,                                                  // body length
        0x00, 0x00, 0x00, 0x00,                                                  // total
        0x07, 0x00, 0x00, 0x00,                                                  // start
        0x14, 0x00, 0x00, 0x00,                                                  // count
        0x00, 0x00, 0x00, 0x00,                                                  // reserved
    };
    for (size_t i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(image[i], expected[i] ^ kKey);
    }
    // The table has zero at the key byte, so the loop already implies this; the separate check
    // states the rule a decoder relies on to find the key.
    EXPECT_EQ(image[kKeyByteOffset], kKey);
}

TEST(EncodeQueryRequest, SecondaryKindAndNegativeStartAndCount) {
    const RequestImage image = EncodeQueryRequest(QK_SECONDARY, EmptyRecord(), -1, -2, 1);
    const std::vector<uint8_t> plain = PlainImage(image);
    // Bytes 4 to 7 hold the command, with the query kind in the upper half: 00 00 01 02 reads as
    // 0x02010000.
    EXPECT_EQ((std::vector<uint8_t>(plain.begin() + 4, plain.begin() + 8)),
              (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x02}));
    // Start and count sit next to each other at 28 and 32. Negative values go out in two's
    // complement, so -1 becomes FF FF FF FF and -2 becomes FE FF FF FF, with no clamping.
    EXPECT_EQ((std::vector<uint8_t>(plain.begin() + 28, plain.begin() + 36)),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}));
}

TEST(EncodeQueryRequest, EmptyQueryBodyIsTheKeyThroughout) {
    const RequestImage image = EncodeQueryRequest(QK_PRIMARY, EmptyRecord(), 0, 1, kKey);
    EXPECT_EQ(FlagsOf(PlainImage(image)), 0);
    // A zero byte XORed with the key is the key, so an empty body shows up as 596 copies of it.
    // ASSERT stops at the first wrong byte instead of reporting hundreds.
    for (size_t i = kQueryHeaderSize; i < kRequestImageSize; ++i) {
        ASSERT_EQ(image[i], kKey) << "byte " << i;
    }
}

// Members that do not travel stay out of the body, whatever they hold.
TEST(EncodeQueryRequest, OnlyTheFiveQueryFieldsTravel) {
    // Fills the members outside the five with non-zero bytes, so a leak of any of them would raise
    // a flag or change a body byte away from the key.
    DirRecord query = EmptyRecord();
    SetText(query.Text16A, "a");
    std::memset(query.Data128, 0x11, sizeof query.Data128);
    SetText(query.Text256, "b");
    SetText(query.Address, "c");
    query.Word1 = 0x2222;
    query.Value32 = 0x33333333;
    std::memset(query.Tail16, 0x44, sizeof query.Tail16);
    const RequestImage image = EncodeQueryRequest(QK_PRIMARY, query, 0, 1, kKey);
    EXPECT_EQ(FlagsOf(PlainImage(image)), 0);
    for (size_t i = kQueryHeaderSize; i < kRequestImageSize; ++i) {
        ASSERT_EQ(image[i], kKey) << "byte " << i;
    }
}

// One row picks which members to fill and gives the flags word that must result.
struct FlagsCase {
    const char* label;
    bool name, key32, id24, extra16, text16b;
    int32_t flags;
};

TEST(EncodeQueryRequest, FlagsFollowTheFilledMembers) {
    // The bits add up: name gives 0x01, key32 and id24 together 0x30, extra16 and text16b together
    // 0x180, and the sum of all is 0x1B1. The paired rows fix the sum of two bits, not which
    // member owns which.
    const FlagsCase cases[] = {
        {"nothing", false, false, false, false, false, 0},
        {"group listing", true, false, false, false, false, 0x01},
        {"address lookup", false, true, true, false, false, 0x30},
        {"extra and text16b", false, false, false, true, true, 0x180},
        {"all", true, true, true, true, true, 0x1B1},
    };
    for (const FlagsCase& c : cases) {
        SCOPED_TRACE(c.label);
        DirRecord query = EmptyRecord();
        if (c.name) SetText(query.Name, "N");
        if (c.key32) SetText(query.Key32, "K");
        if (c.id24) SetText(query.Id24, "I");
        if (c.extra16) SetText(query.Extra16, "E");
        if (c.text16b) SetText(query.Text16B, "T");
        EXPECT_EQ(FlagsOf(PlainImage(EncodeQueryRequest(QK_PRIMARY, query, 0, 1, kKey))), c.flags);
    }
}

// A member whose first byte is NUL is empty, even with bytes after it.
TEST(EncodeQueryRequest, LeadingNulMeansEmpty) {
    DirRecord query = EmptyRecord();
    query.Name[1] = 'x';
    const RequestImage image = EncodeQueryRequest(QK_PRIMARY, query, 0, 1, kKey);
    EXPECT_EQ(FlagsOf(PlainImage(image)), 0);
    // Name starts at body offset 0, so this is where the 'x' would land if the member were copied
    // whole. Seeing the key there means the byte is zero once unscrambled.
    EXPECT_EQ(image[kQueryHeaderSize + 1], kKey);
}

// Describes one travelling member: an accessor to reach it in a record, its full width, and its
// offset within the body, which excludes the 40 header bytes.
struct PlaceCase {
    const char* label;
    char* (*member)(DirRecord&);
    size_t width;
    size_t bodyOffset;
};

char* NameOf(DirRecord& r) { return r.Name; }
char* Key32Of(DirRecord& r) { return r.Key32; }
char* Id24Of(DirRecord& r) { return r.Id24; }
char* Extra16Of(DirRecord& r) { return r.Extra16; }
char* Text16BOf(DirRecord& r) { return r.Text16B; }

// Offset plus width shows how the places join: Key32 ends at 500 where Id24 begins, Text16B ends
// at 580 where Extra16 begins, and Extra16 ends at 596, the body length.
const PlaceCase kPlaces[] = {
    {"Name", NameOf, 68, 0},         {"Key32", Key32Of, 32, 468},     {"Id24", Id24Of, 24, 500},
    {"Extra16", Extra16Of, 16, 580}, {"Text16B", Text16BOf, 16, 564},
};

// Each member lands at its body place (Text16B right after the integers,
// Extra16 in the trailer) and nowhere else.
TEST(EncodeQueryRequest, EachMemberAtItsPlace) {
    for (const PlaceCase& c : kPlaces) {
        SCOPED_TRACE(c.label);
        DirRecord query = EmptyRecord();
        std::memcpy(c.member(query), "abc", 3);
        const std::vector<uint8_t> plain =
            PlainImage(EncodeQueryRequest(QK_PRIMARY, query, 0, 1, kKey));
        // Walks the whole body rather than just the member's place, so a second copy or a shifted
        // one fails as well. With Key32, bytes 468 to 470 must be "abc" and the others zero.
        for (size_t i = 0; i < kRequestBodySize; ++i) {
            uint8_t expected = 0;
            if (i >= c.bodyOffset && i < c.bodyOffset + 3) expected = "abc"[i - c.bodyOffset];
            ASSERT_EQ(plain[kQueryHeaderSize + i], expected) << "body byte " << i;
        }
    }
}

// A member with no NUL within its width is cut to width - 1 characters and
// ends with a NUL inside its place; full-width text in the next member stays
// in that member's place.
TEST(EncodeQueryRequest, FullWidthMembersAreCut) {
    for (const PlaceCase& c : kPlaces) {
        SCOPED_TRACE(c.label);
        DirRecord query = EmptyRecord();
        // Neighbouring members are full of 'z', so a copy that ran on past its member in search of
        // a NUL would have no terminator to stop at.
        std::memset(&query, 'z', sizeof query);  // no NUL anywhere in the record
        std::memset(c.member(query), 'q', c.width);
        const std::vector<uint8_t> plain =
            PlainImage(EncodeQueryRequest(QK_PRIMARY, query, 0, 1, kKey));
        const uint8_t* place = plain.data() + kQueryHeaderSize + c.bodyOffset;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(place), c.width - 1),
                  std::string(c.width - 1, 'q'));
        EXPECT_EQ(place[c.width - 1], 0);
    }
    // Key32 and Id24 are adjacent in the body, which makes an overrun visible: 499 must be Key32's
    // NUL, 500 the first 'i', 523 Id24's NUL, and 524 still zero.
    DirRecord query = EmptyRecord();
    std::memset(query.Key32, 'k', sizeof query.Key32);
    std::memset(query.Id24, 'i', sizeof query.Id24);
    const std::vector<uint8_t> plain =
        PlainImage(EncodeQueryRequest(QK_PRIMARY, query, 0, 1, kKey));
    const uint8_t* body = plain.data() + kQueryHeaderSize;
    EXPECT_EQ(body[468 + 31], 0);
    EXPECT_EQ(body[500], 'i');
    EXPECT_EQ(body[500 + 23], 0);
    EXPECT_EQ(body[524], 0);
}

// Runs the request through the decoding side, which gets no key as an argument and must take it
// from the image. The key byte reads back as 0, and Address stays empty because it is not carried.
TEST(EncodeQueryRequest, DecodesBackOnTheServerSide) {
    DirRecord query = EmptyRecord();
    SetText(query.Name, "group-7");
    SetText(query.Key32, "key");
    SetText(query.Id24, "id");
    SetText(query.Extra16, "extra");
    SetText(query.Text16B, "text");
    SetText(query.Address, "not sent");
    const RequestImage image = EncodeQueryRequest(QK_SECONDARY, query, 40, 20, 127);

    QueryHeader header{};
    DirRecord back = EmptyRecord();
    ASSERT_TRUE(DecodeQueryRequest(image.data(), header, back));
    EXPECT_EQ(header.Command, QK_SECONDARY << 16);
    EXPECT_EQ(header.Flags, QF_NAME | QF_KEY32 | QF_ID24 | QF_EXTRA16 | QF_TEXT16B);
    EXPECT_EQ(header.Start, 40);
    EXPECT_EQ(header.Count, 20u);
    EXPECT_EQ(header.KeyByte, 0);
    EXPECT_STREQ(back.Name, "group-7");
    EXPECT_STREQ(back.Key32, "key");
    EXPECT_STREQ(back.Id24, "id");
    EXPECT_STREQ(back.Extra16, "extra");
    EXPECT_STREQ(back.Text16B, "text");
    EXPECT_EQ(back.Address[0], '\0');
}

TEST(DecodeQueryRequest, RefusesWhatIsNotARequest) {
    RequestImage image = EncodeQueryRequest(QK_PRIMARY, EmptyRecord(), 0, 1, kKey);
    QueryHeader header{};
    DirRecord query = EmptyRecord();
    RequestImage wrongLength = image;
    // The replacement byte is XORed with the key so that it unscrambles to 0x55. With the next
    // byte still 0x02 the length reads 0x255, one more than the accepted 596.
    wrongLength[20] = static_cast<uint8_t>(0x55 ^ kKey);  // body length 597
    EXPECT_FALSE(DecodeQueryRequest(wrongLength.data(), header, query));
    RequestImage wrongSentinel = image;
    wrongSentinel[0] = kKey;  // 0x00 once unscrambled
    EXPECT_FALSE(DecodeQueryRequest(wrongSentinel.data(), header, query));
}

TEST(QueryHeader, EncodeThenDecodeGivesEveryFieldBack) {
    // Sentinel0, Sentinel8 and KeyByte get values that must not survive: the encoder writes all
    // ones for the sentinels and its own key argument for the key byte. The remaining fields,
    // padding and reserved word included, must come back unchanged.
    QueryHeader header{};
    header.Sentinel0 = 1;
    header.Command = 0x05020000;
    header.Sentinel8 = 2;
    header.Marker = 0x20;
    header.KeyByte = 0x99;
    header.Pad14[0] = 0xAB;
    header.Pad14[1] = 0xCD;
    header.Flags = 0x1B1;
    header.BodyLength = 596;
    header.Total = 123456;
    header.Start = -7;
    header.Count = 0x80000001u;
    header.Reserved36 = 0x7FFFFFFF;

    // Key 0 checks the unscrambled case, and 0x80 and 0xFF check keys with the top bit set.
    for (const uint8_t key : {uint8_t{0}, uint8_t{1}, uint8_t{0x80}, uint8_t{0xFF}}) {
        SCOPED_TRACE(static_cast<int>(key));
        uint8_t wire[40];
        EncodeQueryHeader(wire, header, key);
        EXPECT_EQ(wire[kKeyByteOffset], key);
        QueryHeader back{};
        // The decoder returns the key it found and rewrites the buffer it was given, so a wire
        // header can be decoded this way once: afterwards its key byte is 0 and the key is gone.
        EXPECT_EQ(DecodeQueryHeader(wire, back), key);
        EXPECT_EQ(wire[kKeyByteOffset], 0) << "unscrambled in place";
        EXPECT_EQ(back.Sentinel0, 0xFFFFFFFFu);
        EXPECT_EQ(back.Command, header.Command);
        EXPECT_EQ(back.Sentinel8, 0xFFFFFFFFu);
        EXPECT_EQ(back.Marker, header.Marker);
        EXPECT_EQ(back.KeyByte, 0);
        EXPECT_EQ(back.Pad14[0], 0xAB);
        EXPECT_EQ(back.Pad14[1], 0xCD);
        EXPECT_EQ(back.Flags, header.Flags);
        EXPECT_EQ(back.BodyLength, header.BodyLength);
        EXPECT_EQ(back.Total, header.Total);
        EXPECT_EQ(back.Start, header.Start);
        EXPECT_EQ(back.Count, header.Count);
        EXPECT_EQ(back.Reserved36, header.Reserved36);
    }
}

// A response header is taken as it comes: nothing is validated.
TEST(DecodeQueryHeader, UnscrambledResponseIsTakenAsItComes) {
    // A zero key byte means no scrambling, hence the returned 0. Count occupies bytes 32 to 35, so
    // 0x80 in the last of them gives 0x80000000, which must stay unsigned.
    uint8_t wire[40] = {};
    wire[24] = 3;     // Total
    wire[35] = 0x80;  // Count, top bit
    QueryHeader header{};
    EXPECT_EQ(DecodeQueryHeader(wire, header), 0);
    EXPECT_EQ(header.Sentinel0, 0u);
    EXPECT_EQ(header.BodyLength, 0);
    EXPECT_EQ(header.Total, 3);
    EXPECT_EQ(header.Count, 0x80000000u);
}

// Extra16 and Tail16 stay zero because the record decoder zeroes them; any other value would break
// the round trip. Data128 holds 0 to 127, so a copy that stopped at a NUL would fail on its first
// byte.
DirRecord SampleRecord() {
    DirRecord record = EmptyRecord();
    SetText(record.Name, "name");
    SetText(record.Text16A, "text16a");
    for (size_t i = 0; i < sizeof record.Data128; ++i) record.Data128[i] = static_cast<uint8_t>(i);
    SetText(record.Text256, "text256");
    SetText(record.Key32, "key32");
    SetText(record.Id24, "id24");
    SetText(record.Address, "10.1.2.3");
    record.Word1 = 1;
    record.Word2 = 0xFFFF;
    record.Word3 = 0x8000;
    record.Value32 = -5;
    SetText(record.Text16B, "text16b");
    return record;
}

TEST(DirRecordWire, EncodeThenDecodeRoundTrips) {
    const DirRecord record = SampleRecord();
    for (const uint8_t key : {uint8_t{0}, uint8_t{0x3C}, uint8_t{0xFF}}) {
        SCOPED_TRACE(static_cast<int>(key));
        uint8_t wire[kWireRecordSize];
        EncodeDirRecord(wire, record, key);
        DirRecord back;
        // Starting from 0xEE makes any byte the decoder fails to set differ from the sample.
        std::memset(&back, 0xEE, sizeof back);
        DecodeDirRecord(wire, key, back);
        // Byte for byte, padding included: the decoder clears the whole record.
        // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
        EXPECT_EQ(std::memcmp(&back, &record, sizeof record), 0);
    }
}

TEST(DirRecordWire, OffsetsOfTheWireImage) {
    DirRecord record = EmptyRecord();
    record.Name[0] = 'N';
    record.Text16A[0] = 'A';
    record.Data128[0] = 'D';
    record.Text256[0] = 'T';
    record.Key32[0] = 'K';
    record.Id24[0] = 'I';
    record.Address[0] = '@';
    record.Word1 = 0x0101;
    record.Word2 = 0x0202;
    record.Word3 = 0x0303;
    record.Value32 = 0x04040404;
    record.Text16B[0] = 'B';
    SetText(record.Extra16, "not on the wire");
    // Left uninitialised, so the zeros expected at 547, 550 and 579 must be written by the
    // encoder. Key 0 keeps the marks readable.
    uint8_t wire[kWireRecordSize];
    EncodeDirRecord(wire, record, 0);
    // Each word takes four bytes on the wire: Word1 is at 548 with its upper half zero at 550, and
    // Word2 follows at 552.
    const std::pair<size_t, uint8_t> marks[] = {
        {0, 'N'}, {68, 'A'}, {84, 'D'}, {212, 'T'}, {468, 'K'}, {500, 'I'}, {524, '@'}, {548, 1},
        {550, 0}, {552, 2},  {556, 3},  {560, 4},   {563, 4},   {564, 'B'}, {547, 0},   {579, 0},
    };
    for (const auto& [offset, value] : marks) EXPECT_EQ(wire[offset], value) << offset;
}

struct WordCase {
    uint8_t wire[4];
    uint16_t word;
};

// Only the low 16 bits of each 32-bit word field are kept.
TEST(DecodeDirRecord, WordsKeepTheLowSixteenBits) {
    const WordCase cases[] = {
        {{0x34, 0x12, 0x01, 0x00}, 0x1234},  // 0x11234 > 65535
        {{0x00, 0x80, 0xFF, 0xFF}, 0x8000},  // high half all ones, low top bit set
        {{0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFF},
        {{0x00, 0x00, 0x01, 0x00}, 0x0000},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(c.word);
        uint8_t wire[kWireRecordSize] = {};
        // The same four bytes go into all three word fields, so each row tests every one of them.
        for (const size_t offset : {kWireWord1Offset, kWireWord2Offset, kWireWord3Offset}) {
            std::memcpy(wire + offset, c.wire, 4);
        }
        DirRecord record;
        DecodeDirRecord(wire, 0, record);
        EXPECT_EQ(record.Word1, c.word);
        EXPECT_EQ(record.Word2, c.word);
        EXPECT_EQ(record.Word3, c.word);
    }
}

// Text that fills its width arrives without a NUL and is kept at full
// width; Extra16 and Tail16 are zero whatever the record held.
TEST(DecodeDirRecord, FullWidthTextAndZeroedExtras) {
    uint8_t wire[kWireRecordSize];
    // Each byte unscrambles to 'x', the integers' bytes too, which is why Value32 must be
    // 0x78787878. The key is passed in because a record carries none of its own.
    std::memset(wire, 'x' ^ 0x42, sizeof wire);
    DirRecord record;
    std::memset(&record, 0xEE, sizeof record);
    DecodeDirRecord(wire, 0x42, record);
    // The explicit length is needed here: with no NUL in the member, building the string from the
    // pointer alone would read on into the next one.
    EXPECT_EQ(std::string(record.Name, sizeof record.Name), std::string(68, 'x'));
    EXPECT_EQ(std::string(record.Text16A, sizeof record.Text16A), std::string(16, 'x'));
    EXPECT_EQ(std::string(record.Text256, sizeof record.Text256), std::string(256, 'x'));
    EXPECT_EQ(std::string(record.Key32, sizeof record.Key32), std::string(32, 'x'));
    EXPECT_EQ(std::string(record.Id24, sizeof record.Id24), std::string(24, 'x'));
    EXPECT_EQ(std::string(record.Address, sizeof record.Address), std::string(24, 'x'));
    EXPECT_EQ(std::string(record.Text16B, sizeof record.Text16B), std::string(16, 'x'));
    EXPECT_EQ(record.Value32, 0x78787878);
    EXPECT_EQ(std::string(record.Extra16, sizeof record.Extra16), std::string(16, '\0'));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record.Tail16), sizeof record.Tail16),
              std::string(16, '\0'));
}

struct ClockCase {
    std::time_t seconds;
    uint8_t key;
};

TEST(ScrambleKey, FollowsTheClock) {
    constexpr std::time_t kMillion = 1000000;
    // The key is the seconds modulo 127, plus 1: 253 leaves 126 and gives 127, while 254 leaves 0
    // and gives 1. Times before the epoch must wrap upwards, so -1 gives 127; a plain C++
    // remainder of -1 would give 0, a key that scrambles nothing.
    const ClockCase cases[] = {
        {0, 1},     {127, 1},  {126, 127},          {254, 1},
        {253, 127}, {1, 2},    {127 * kMillion, 1}, {127 * kMillion - 1, 127},
        {-1, 127},  {-127, 1}, {-126, 2},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(static_cast<long long>(c.seconds));
        EXPECT_EQ(ScrambleKeyForTime(c.seconds), c.key);
    }
}

TEST(ScrambleKey, NewKeyIsInRange) {
    const uint8_t key = NewScrambleKey();
    EXPECT_GE(key, 1);
    EXPECT_LE(key, kMaxRequestKey);
}

}  // namespace
}  // namespace tov
