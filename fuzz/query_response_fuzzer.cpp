// The data connection of one exchange as the server sends it: a 40-byte
// header with any Count, then records as they arrive, possibly cut short.
// Decoded the way the exchange does it: the header, then each 580-byte
// record into the next element of an array of exactly maxCount records,
// surplus records read and dropped. Each decoded field must be the wire
// bytes under the key of byte 13, as the wire layout places them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_input.h"
#include "query/query_formats.h"

namespace {

using tov::DirRecord;
using tov::kQueryHeaderSize;
using tov::kWireRecordSize;

uint32_t WireInt32(const uint8_t* wire, size_t offset, uint8_t key) {
    return static_cast<uint32_t>(wire[offset] ^ key) |
           static_cast<uint32_t>(wire[offset + 1] ^ key) << 8 |
           static_cast<uint32_t>(wire[offset + 2] ^ key) << 16 |
           static_cast<uint32_t>(wire[offset + 3] ^ key) << 24;
}

void CheckBytes(const void* field, const uint8_t* wire, size_t offset, size_t width, uint8_t key,
                const char* what) {
    const auto* bytes = static_cast<const uint8_t*>(field);
    for (size_t i = 0; i < width; ++i) {
        tovfuzz::Check(bytes[i] == static_cast<uint8_t>(wire[offset + i] ^ key), what);
    }
}

bool AllZero(const uint8_t* bytes, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

void CheckRecord(const DirRecord& record, const uint8_t* wire, uint8_t key) {
    CheckBytes(record.Name, wire, tov::kWireNameOffset, 68, key, "Name");
    CheckBytes(record.Text16A, wire, tov::kWireText16AOffset, 16, key, "Text16A");
    CheckBytes(record.Data128, wire, tov::kWireData128Offset, 128, key, "Data128");
    CheckBytes(record.Text256, wire, tov::kWireText256Offset, 256, key, "Text256");
    CheckBytes(record.Key32, wire, tov::kWireKey32Offset, 32, key, "Key32");
    CheckBytes(record.Id24, wire, tov::kWireId24Offset, 24, key, "Id24");
    CheckBytes(record.Address, wire, tov::kWireAddressOffset, 24, key, "Address");
    CheckBytes(record.Text16B, wire, tov::kWireText16BOffset, 16, key, "Text16B");
    tovfuzz::Check(
        record.Word1 == static_cast<uint16_t>(WireInt32(wire, tov::kWireWord1Offset, key)),
        "Word1");
    tovfuzz::Check(
        record.Word2 == static_cast<uint16_t>(WireInt32(wire, tov::kWireWord2Offset, key)),
        "Word2");
    tovfuzz::Check(
        record.Word3 == static_cast<uint16_t>(WireInt32(wire, tov::kWireWord3Offset, key)),
        "Word3");
    tovfuzz::Check(
        static_cast<uint32_t>(record.Value32) == WireInt32(wire, tov::kWireValue32Offset, key),
        "Value32");
    tovfuzz::Check(AllZero(reinterpret_cast<const uint8_t*>(record.Extra16), 16),
                   "Extra16 not zero");
    tovfuzz::Check(AllZero(record.Tail16, 16), "Tail16 not zero");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tovfuzz::ByteSource source(data, size);
    uint8_t selector = source.Byte();
    // The callers ask for 1 and 20; other small limits widen the search.
    int32_t maxCount = selector < 96 ? 1 : selector < 192 ? 20 : 1 + selector % 40;
    const uint8_t* stream = source.Rest();
    size_t length = source.RestSize();

    if (length < kQueryHeaderSize) return 0;  // the header did not arrive in full
    auto headerWire = tovfuzz::ExactCopy(stream, kQueryHeaderSize);
    tov::QueryHeader header{};
    uint8_t key = tov::DecodeQueryHeader(headerWire.get(), header);
    tovfuzz::Check(key == stream[tov::kKeyByteOffset], "key is not byte 13");
    tovfuzz::Check(header.KeyByte == 0, "KeyByte not 0 once unscrambled");
    tovfuzz::Check(static_cast<uint32_t>(header.Total) == WireInt32(stream, 24, key), "Total");
    tovfuzz::Check(header.Count == WireInt32(stream, 32, key), "Count");

    std::unique_ptr<DirRecord[]> out(new DirRecord[static_cast<size_t>(maxCount)]);
    DirRecord surplus;
    size_t offset = kQueryHeaderSize;
    uint32_t read = 0;
    // Count is unsigned and compared as one; the input bounds the loop.
    while (read < header.Count) {
        if (length - offset < kWireRecordSize) return 0;  // the record was cut short
        auto recordWire = tovfuzz::ExactCopy(stream + offset, kWireRecordSize);
        DirRecord& target = read < static_cast<uint32_t>(maxCount) ? out[read] : surplus;
        std::memset(&target, 0xA5, sizeof target);
        tov::DecodeDirRecord(recordWire.get(), key, target);
        CheckRecord(target, stream + offset, key);
        offset += kWireRecordSize;
        ++read;
    }
    return 0;
}
