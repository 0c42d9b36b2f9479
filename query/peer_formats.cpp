/*
 * The serving peer's half of the query exchange: requests are read, responses written. A request
 * is copied, its header unscrambled and checked, and the body then undone with the key the header
 * yields, before flagged fields move into a DirRecord. Responses are built by the caller from one
 * header and then its records, each scrambled on its own, so the key must be passed to every call.
 * The base64 decoder stands apart and shares no state with the rest.
 */
#include "query/peer_formats.h"

#include <cstring>

#include "query/field_codec.h"

namespace tov {
namespace {

constexpr uint32_t kSentinel = 0xFFFFFFFFu;

int32_t AsInt32(uint32_t value) {
    int32_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

// Copies one flagged body place into the query record, at its full width.
void TakeField(const uint8_t* body, size_t offset, int32_t flags, int32_t flag, char* member,
               size_t width) {
    if ((flags & flag) != 0) std::memcpy(member, body + offset, width);
}

// 0..63 for a character of the standard alphabet, -1 for any other.
int SextetOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

bool DecodeQueryRequest(const uint8_t* image, QueryHeader& header, DirRecord& query) {
    uint8_t plain[kRequestImageSize];
    // Unscrambling works in place and image is const, so it is done on a copy.
    std::memcpy(plain, image, sizeof plain);
    const uint8_t key = DecodeQueryHeader(plain, header);
    // A sentinel byte is 0xFF once plain, so with key 0x05 it travels as 0xFA; a wrong key byte
    // therefore shows up here. On false, header is already filled but query is untouched.
    if (header.Sentinel0 != kSentinel || header.Sentinel8 != kSentinel ||
        header.Marker != kHeaderMarker ||
        header.BodyLength != static_cast<int32_t>(kRequestBodySize)) {
        return false;
    }
    uint8_t* body = plain + kQueryHeaderSize;
    Scramble(body, kRequestBodySize, key);

    // Fields without a flag must read as empty, and TakeField leaves their members alone.
    std::memset(&query, 0, sizeof query);
    const int32_t flags = header.Flags;
    TakeField(body, kWireNameOffset, flags, QF_NAME, query.Name, sizeof query.Name);
    TakeField(body, kWireKey32Offset, flags, QF_KEY32, query.Key32, sizeof query.Key32);
    TakeField(body, kWireId24Offset, flags, QF_ID24, query.Id24, sizeof query.Id24);
    TakeField(body, kBodyExtra16Offset, flags, QF_EXTRA16, query.Extra16, sizeof query.Extra16);
    TakeField(body, kWireText16BOffset, flags, QF_TEXT16B, query.Text16B, sizeof query.Text16B);
    return true;
}

void EncodeResponseHeader(uint8_t* wire, uint32_t command, int32_t total, int32_t start,
                          uint32_t count, uint8_t key) {
    QueryHeader header{};
    header.Command = command;
    header.Marker = kHeaderMarker;
    // The bytes that follow the header: count records (modulo 2^32, never examined).
    header.BodyLength = AsInt32(count * static_cast<uint32_t>(kWireRecordSize));
    header.Total = total;
    header.Start = start;
    header.Count = count;
    EncodeQueryHeader(wire, header, key);
}

void EncodeDirRecord(uint8_t* wire, const DirRecord& record, uint8_t key) {
    // The order must match DecodeDirRecord: byte fields up to 548, four 32-bit integers up to 564,
    // then Text16B up to 580. Extra16 and Tail16 do not travel.
    uint32_t pos = 0;
    PutBytes(wire, pos, record.Name, sizeof record.Name);
    PutBytes(wire, pos, record.Text16A, sizeof record.Text16A);
    PutBytes(wire, pos, record.Data128, sizeof record.Data128);
    PutBytes(wire, pos, record.Text256, sizeof record.Text256);
    PutBytes(wire, pos, record.Key32, sizeof record.Key32);
    PutBytes(wire, pos, record.Id24, sizeof record.Id24);
    PutBytes(wire, pos, record.Address, sizeof record.Address);
    PutInt32(wire, pos, record.Word1);
    PutInt32(wire, pos, record.Word2);
    PutInt32(wire, pos, record.Word3);
    PutInt32(wire, pos, record.Value32);
    PutBytes(wire, pos, record.Text16B, sizeof record.Text16B);
    Scramble(wire, kWireRecordSize, key);
}

int32_t Base64Decode(const char* text, int32_t length, uint8_t* out, int32_t capacity) {
    if (length < 0 || capacity < 0) return -1;
    // Padding is optional but, when present, only at the very end.
    int32_t dataLength = length;
    if (length % 4 == 0 && length >= 4) {
        if (text[length - 1] == '=') --dataLength;
        if (text[length - 2] == '=') --dataLength;
    }
    const int32_t rest = dataLength % 4;
    // One leftover character holds 6 bits, too few for a byte.
    if (rest == 1) return -1;
    // Two leftover characters give one byte, three give two: 7 characters make 3 + 2 = 5 bytes.
    // Checking the sum first means the loop needs no bounds test.
    const int64_t bytes = int64_t{dataLength} / 4 * 3 + (rest == 0 ? 0 : rest - 1);
    if (bytes > capacity) return -1;

    int32_t written = 0;
    uint32_t accumulator = 0;
    int bits = 0;
    for (int32_t i = 0; i < dataLength; ++i) {
        const int sextet = SextetOf(text[i]);
        // A '=' left before the end fails here as well; out may already hold earlier bytes.
        if (sextet < 0) return -1;
        accumulator = (accumulator << 6) | static_cast<uint32_t>(sextet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<uint8_t>((accumulator >> bits) & 0xFFu);
        }
    }
    return written;
}

}  // namespace tov
