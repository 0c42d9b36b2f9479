/*
 * Moves values between a buffer and variables while advancing the caller's cursor. The integer
 * functions ask HostIsLittleEndian whether to copy the bytes straight or reversed, which probes
 * the host on first use and reads the stored marker afterwards. Reads must follow the order and
 * widths of the writes, since nothing in the buffer marks where a field begins.
 */
#include "query/field_codec.h"

#include <atomic>
#include <cstring>

// htonl, as the platform defines it.
#include "session/socket_layer.h"

namespace tov {
namespace {

// The only state kept from one call to the next. Once the flag reads true
// (acquire) the marker stored before it (release) is visible too.
std::atomic<int32_t> g_hostByteOrder{BO_LITTLE_ENDIAN};
std::atomic<bool> g_byteOrderProbed{false};

bool HostIsLittleEndian() {
    if (!g_byteOrderProbed.load(std::memory_order_acquire)) {
        ProbeByteOrder();
    }
    // Relaxed is enough here: the acquire load of the flag, or this thread's own probe, already
    // makes the marker visible.
    return g_hostByteOrder.load(std::memory_order_relaxed) == BO_LITTLE_ENDIAN;
}

}  // namespace

void ProbeByteOrder() {
    const uint32_t probe = 0x12345678u;
    // htonl leaves a number unchanged only where the host already uses network order, which is
    // big-endian.
    const int32_t marker = htonl(probe) == probe ? BO_BIG_ENDIAN : BO_LITTLE_ENDIAN;
    g_hostByteOrder.store(marker, std::memory_order_relaxed);
    g_byteOrderProbed.store(true, std::memory_order_release);
}

int32_t HostByteOrder() { return HostIsLittleEndian() ? BO_LITTLE_ENDIAN : BO_BIG_ENDIAN; }

void PutByte(uint8_t* buf, uint32_t& pos, uint8_t value) {
    buf[pos] = value;
    pos += 1;
}

void GetByte(const uint8_t* buf, uint32_t& pos, uint8_t& out) {
    out = buf[pos];
    pos += 1;
}

void PutInt32(uint8_t* buf, uint32_t& pos, int32_t value) {
    uint8_t bytes[4];
    std::memcpy(bytes, &value, sizeof bytes);
    if (HostIsLittleEndian()) {
        std::memcpy(buf + pos, bytes, sizeof bytes);
    } else {
        // A big-endian host holds 0x12345678 as 12 34 56 78, so the reversal writes 78 56 34 12.
        for (int i = 0; i < 4; ++i) buf[pos + i] = bytes[3 - i];
    }
    pos += 4;
}

void GetInt32(const uint8_t* buf, uint32_t& pos, int32_t& out) {
    uint8_t bytes[4];
    if (HostIsLittleEndian()) {
        std::memcpy(bytes, buf + pos, sizeof bytes);
    } else {
        for (int i = 0; i < 4; ++i) bytes[i] = buf[pos + 3 - i];
    }
    std::memcpy(&out, bytes, sizeof out);
    pos += 4;
}

void PutBytes(uint8_t* buf, uint32_t& pos, const void* src, uint32_t len) {
    // A zero length skips memcpy, which may not be given a null pointer even for no bytes.
    if (len != 0) std::memcpy(buf + pos, src, len);
    pos += len;
}

void GetBytes(const uint8_t* buf, uint32_t& pos, void* dst, uint32_t len) {
    if (len != 0) std::memcpy(dst, buf + pos, len);
    pos += len;
}

}  // namespace tov
