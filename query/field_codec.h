// Writes and reads single bytes, 32-bit integers and raw byte runs at a
// caller's position in a caller's buffer. Integers are little-endian on the
// wire on every host. No bounds are checked: every cursor walks a fixed
// layout over a buffer of at least that size.
#pragma once

#include <cstdint>

namespace tov {

inline constexpr int32_t BO_LITTLE_ENDIAN = 1234;
inline constexpr int32_t BO_BIG_ENDIAN = 4321;

// Decides the host byte order and publishes it once: the marker is stored
// before the flag that says it is there. Racing first calls all store the
// same marker. PutInt32 and GetInt32 call it themselves on first use.
void ProbeByteOrder();
// The probed marker (probes first if needed).
int32_t HostByteOrder();

// Each operation moves its bytes at `pos` and advances `pos` by their count.
void PutByte(uint8_t* buf, uint32_t& pos, uint8_t value);
void GetByte(const uint8_t* buf, uint32_t& pos, uint8_t& out);
void PutInt32(uint8_t* buf, uint32_t& pos, int32_t value);
void GetInt32(const uint8_t* buf, uint32_t& pos, int32_t& out);
// `src` and `dst` must not overlap the bytes of `buf` that are copied.
void PutBytes(uint8_t* buf, uint32_t& pos, const void* src, uint32_t len);
void GetBytes(const uint8_t* buf, uint32_t& pos, void* dst, uint32_t len);

}  // namespace tov
