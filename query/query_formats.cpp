/*
 * Turns queries, headers and records into wire bytes and back. A request is built in plain form
 * inside a zeroed image, its flags collected while the text is copied, and only then are header
 * and body scrambled with the same key. The key travels in the header itself, so a reader must
 * decode the header first and hand the returned key on to whatever follows it. Put and Get calls
 * share a running position, which makes their order the layout.
 */
#include "query/query_formats.h"

#include <cstring>

#include "query/field_codec.h"

namespace tov {
namespace {

constexpr uint32_t kSentinel = 0xFFFFFFFFu;

// Copies a query text member into its place in the body: at most width - 1
// characters and a NUL, the rest of the place stays zero. True when the
// member holds text.
bool CopyQueryText(const char* member, size_t width, uint8_t* place) {
    // An empty member sets no flag, so a query cannot ask for an empty value; the reader sees the
    // field as absent.
    if (member[0] == '\0') return false;
    size_t length = 0;
    while (length < width - 1 && member[length] != '\0') ++length;
    // A 24-byte member with no NUL gives 23 characters and a NUL. The place must be zero
    // beforehand, since nothing is written past that NUL.
    std::memcpy(place, member, length);
    place[length] = 0;
    return true;
}

// Copying the bits keeps the pattern whatever the sign: 0xFFFFFFFF becomes -1, and AsUint32 turns
// it back.
int32_t AsInt32(uint32_t value) {
    int32_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

uint32_t AsUint32(int32_t value) {
    uint32_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

// Keeps the low 16 bits without a range check: 65557 gives 21 and -1 gives 65535.
uint16_t LowHalf(int32_t value) { return static_cast<uint16_t>(AsUint32(value) & 0xFFFFu); }

}  // namespace

// A reading of 200 leaves 73 and gives key 74. Key 0 is avoided because XOR with 0 would send the
// bytes as they are.
uint8_t ScrambleKeyForTime(std::time_t seconds) {
    // The remainder of a negative reading is brought into 0..126 so the key
    // is never 0: -1 gives 127, as one less than any multiple of 127 does.
    long long rest = static_cast<long long>(seconds) % 127;
    if (rest < 0) rest += 127;
    return static_cast<uint8_t>(rest + 1);
}

uint8_t NewScrambleKey() { return ScrambleKeyForTime(std::time(nullptr)); }

void Scramble(uint8_t* data, size_t len, uint8_t key) {
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(data[i] ^ key);
}

RequestImage EncodeQueryRequest(uint32_t kind, const DirRecord& query, int32_t start,
                                int32_t maxCount, uint8_t key) {
    QueryHeader header{};
    // The low 16 bits stay zero: kind 0x0502 gives 0x05020000.
    header.Command = kind << 16;
    header.Marker = kHeaderMarker;
    header.BodyLength = static_cast<int32_t>(kRequestBodySize);
    header.Total = 0;
    header.Start = start;
    header.Count = AsUint32(maxCount);

    // Zeroed because fields that do not travel, such as Address, are never written; once
    // scrambled, their bytes all equal the key.
    RequestImage image{};
    uint8_t* body = image.data() + kQueryHeaderSize;
    int32_t flags = 0;
    if (CopyQueryText(query.Name, sizeof query.Name, body + kWireNameOffset)) flags |= QF_NAME;
    if (CopyQueryText(query.Key32, sizeof query.Key32, body + kWireKey32Offset)) flags |= QF_KEY32;
    if (CopyQueryText(query.Id24, sizeof query.Id24, body + kWireId24Offset)) flags |= QF_ID24;
    if (CopyQueryText(query.Extra16, sizeof query.Extra16, body + kBodyExtra16Offset)) {
        flags |= QF_EXTRA16;
    }
    if (CopyQueryText(query.Text16B, sizeof query.Text16B, body + kWireText16BOffset)) {
        flags |= QF_TEXT16B;
    }
    header.Flags = flags;

    // The header comes last since it carries the flags gathered above. It scrambles just its own
    // 40 bytes, so the body needs a pass of its own.
    EncodeQueryHeader(image.data(), header, key);
    Scramble(body, kRequestBodySize, key);
    return image;
}

void EncodeQueryHeader(uint8_t* wire, const QueryHeader& header, uint8_t key) {
    uint32_t pos = 0;
    // The sentinels are written as constants; whatever header holds in Sentinel0, Sentinel8 and
    // KeyByte is ignored.
    PutInt32(wire, pos, AsInt32(kSentinel));
    PutInt32(wire, pos, AsInt32(header.Command));
    PutInt32(wire, pos, AsInt32(kSentinel));
    PutByte(wire, pos, header.Marker);
    PutByte(wire, pos, 0);  // the key byte: 0 here, so the key itself once scrambled
    PutBytes(wire, pos, header.Pad14, sizeof header.Pad14);
    PutInt32(wire, pos, header.Flags);
    PutInt32(wire, pos, header.BodyLength);
    PutInt32(wire, pos, header.Total);
    PutInt32(wire, pos, header.Start);
    PutInt32(wire, pos, AsInt32(header.Count));
    PutInt32(wire, pos, header.Reserved36);
    Scramble(wire, kQueryHeaderSize, key);
}

uint8_t DecodeQueryHeader(uint8_t* wire, QueryHeader& header) {
    // The key must be read before the pass below, which turns this byte into key ^ key = 0.
    // KeyByte thus ends up 0, and callers have to use the return value. Nothing is validated here;
    // that is left to the caller.
    const uint8_t key = wire[kKeyByteOffset];
    Scramble(wire, kQueryHeaderSize, key);

    uint32_t pos = 0;
    int32_t value = 0;
    GetInt32(wire, pos, value);
    header.Sentinel0 = AsUint32(value);
    GetInt32(wire, pos, value);
    header.Command = AsUint32(value);
    GetInt32(wire, pos, value);
    header.Sentinel8 = AsUint32(value);
    GetByte(wire, pos, header.Marker);
    GetByte(wire, pos, header.KeyByte);
    GetBytes(wire, pos, header.Pad14, sizeof header.Pad14);
    GetInt32(wire, pos, header.Flags);
    GetInt32(wire, pos, header.BodyLength);
    GetInt32(wire, pos, header.Total);
    GetInt32(wire, pos, header.Start);
    GetInt32(wire, pos, value);
    header.Count = AsUint32(value);
    GetInt32(wire, pos, header.Reserved36);
    return key;
}

void DecodeDirRecord(uint8_t* wire, uint8_t key, DirRecord& record) {
    Scramble(wire, kWireRecordSize, key);
    // Extra16 and Tail16 have no place in the wire record, so they stay zero.
    std::memset(&record, 0, sizeof record);

    // Text arrives at full width and is kept so, NUL or not.
    uint32_t pos = 0;
    GetBytes(wire, pos, record.Name, sizeof record.Name);
    GetBytes(wire, pos, record.Text16A, sizeof record.Text16A);
    GetBytes(wire, pos, record.Data128, sizeof record.Data128);
    GetBytes(wire, pos, record.Text256, sizeof record.Text256);
    GetBytes(wire, pos, record.Key32, sizeof record.Key32);
    GetBytes(wire, pos, record.Id24, sizeof record.Id24);
    GetBytes(wire, pos, record.Address, sizeof record.Address);
    int32_t value = 0;
    // Each word takes 32 bits on the wire but 16 in the record, so it passes through value.
    GetInt32(wire, pos, value);
    record.Word1 = LowHalf(value);
    GetInt32(wire, pos, value);
    record.Word2 = LowHalf(value);
    GetInt32(wire, pos, value);
    record.Word3 = LowHalf(value);
    GetInt32(wire, pos, record.Value32);
    GetBytes(wire, pos, record.Text16B, sizeof record.Text16B);
}

}  // namespace tov
