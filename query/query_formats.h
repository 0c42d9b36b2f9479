// The binary formats of the query protocol and their one-byte scrambling:
// the 40-byte QueryHeader, the 596-byte RequestBody, and the DirRecord with
// its 580-byte wire image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace tov {

// Query kinds, placed in the high 16 bits of QueryHeader.Command.
inline constexpr uint32_t QK_PRIMARY = 0x0502;
inline constexpr uint32_t QK_SECONDARY = 0x0201;

// Request flags: which query fields the body carries.
inline constexpr int32_t QF_NAME = 0x01;
inline constexpr int32_t QF_KEY32 = 0x10;
inline constexpr int32_t QF_ID24 = 0x20;
inline constexpr int32_t QF_EXTRA16 = 0x80;
inline constexpr int32_t QF_TEXT16B = 0x100;

inline constexpr size_t kQueryHeaderSize = 40;
inline constexpr size_t kRequestBodySize = 596;
inline constexpr size_t kWireRecordSize = 580;
inline constexpr size_t kRequestImageSize = kQueryHeaderSize + kRequestBodySize;  // 636
inline constexpr uint8_t kHeaderMarker = 0x20;
inline constexpr size_t kKeyByteOffset = 13;

// Offsets in the wire record (and so in the request body).
inline constexpr size_t kWireNameOffset = 0;
inline constexpr size_t kWireText16AOffset = 68;
inline constexpr size_t kWireData128Offset = 84;
inline constexpr size_t kWireText256Offset = 212;
inline constexpr size_t kWireKey32Offset = 468;
inline constexpr size_t kWireId24Offset = 500;
inline constexpr size_t kWireAddressOffset = 524;
inline constexpr size_t kWireWord1Offset = 548;
inline constexpr size_t kWireWord2Offset = 552;
inline constexpr size_t kWireWord3Offset = 556;
inline constexpr size_t kWireValue32Offset = 560;
inline constexpr size_t kWireText16BOffset = 564;
inline constexpr size_t kBodyExtra16Offset = 580;  // the request body's trailer

// In memory: host integers, unscrambled.
struct QueryHeader {
    uint32_t Sentinel0;
    uint32_t Command;
    uint32_t Sentinel8;
    uint8_t Marker;
    uint8_t KeyByte;
    uint8_t Pad14[2];
    int32_t Flags;
    int32_t BodyLength;
    int32_t Total;
    int32_t Start;
    uint32_t Count;
    int32_t Reserved36;
};

struct RequestBody {
    uint8_t Bytes[kRequestBodySize];
};

// One directory record. Text members are NUL-filled; text from the server
// may fill its whole width without a NUL, so read each bounded by its width.
struct DirRecord {
    char Name[68];
    char Text16A[16];
    uint8_t Data128[128];
    char Text256[256];
    char Key32[32];
    char Id24[24];
    char Address[24];
    char Extra16[16];
    uint16_t Word1;
    uint16_t Word2;
    uint16_t Word3;
    int32_t Value32;
    char Text16B[16];
    uint8_t Tail16[16];
};

static_assert(sizeof(QueryHeader) == kQueryHeaderSize, "a QueryHeader is 40 bytes");
static_assert(kWireText16AOffset == kWireNameOffset + sizeof(DirRecord::Name) &&
                  kWireData128Offset == kWireText16AOffset + sizeof(DirRecord::Text16A) &&
                  kWireText256Offset == kWireData128Offset + sizeof(DirRecord::Data128) &&
                  kWireKey32Offset == kWireText256Offset + sizeof(DirRecord::Text256) &&
                  kWireId24Offset == kWireKey32Offset + sizeof(DirRecord::Key32) &&
                  kWireAddressOffset == kWireId24Offset + sizeof(DirRecord::Id24) &&
                  kWireWord1Offset == kWireAddressOffset + sizeof(DirRecord::Address) &&
                  kWireText16BOffset + sizeof(DirRecord::Text16B) == kWireRecordSize &&
                  kBodyExtra16Offset + sizeof(DirRecord::Extra16) == kRequestBodySize,
              "wire offsets follow the member widths");

using RequestImage = std::array<uint8_t, kRequestImageSize>;

// Request keys are 1..127; a response key may be any byte.
inline constexpr uint8_t kMaxRequestKey = 127;

// A request key for the clock reading `seconds`: seconds modulo 127, plus 1.
// A reading before 1970 (or time()'s failure value -1) still gives 1..127.
uint8_t ScrambleKeyForTime(std::time_t seconds);
// A request key from the current clock.
uint8_t NewScrambleKey();
// XORs every byte of data with key; applying it twice restores the bytes.
void Scramble(uint8_t* data, size_t len, uint8_t key);

// The scrambled 636-byte request image for one query. Only the query's text
// members Name, Key32, Id24, Extra16 and Text16B travel, each when its first
// byte is not NUL; a member with no NUL within its width is cut to its width
// less one character, so every copy ends with a NUL inside its place.
RequestImage EncodeQueryRequest(uint32_t kind, const DirRecord& query, int32_t start,
                                int32_t maxCount, uint8_t key);
// Writes the 40 scrambled header bytes to wire.
void EncodeQueryHeader(uint8_t* wire, const QueryHeader& header, uint8_t key);
// Unscrambles the 40 bytes in place, fills header, returns the key of byte 13.
uint8_t DecodeQueryHeader(uint8_t* wire, QueryHeader& header);
// Unscrambles one 580-byte wire record in place and overwrites all of record.
void DecodeDirRecord(uint8_t* wire, uint8_t key, DirRecord& record);

}  // namespace tov
