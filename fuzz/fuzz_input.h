// Helpers shared by the fuzz targets: every input is copied into a heap
// block of exactly its size, so a read one byte past the end is caught by
// AddressSanitizer instead of landing in the fuzzer's own larger buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tovfuzz {

// A copy of `size` bytes in an allocation of exactly `size` bytes.
inline std::unique_ptr<uint8_t[]> ExactCopy(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(copy.get(), data, size);
    return copy;
}

// A zero-terminated copy: `size` bytes and the NUL, nothing more.
inline std::unique_ptr<char[]> ExactString(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> copy(new char[size + 1]);
    if (size != 0) std::memcpy(copy.get(), data, size);
    copy[size] = '\0';
    return copy;
}

// Stops the run with a message: a broken property is a finding like a crash.
[[noreturn]] inline void Fail(const char* what) {
    (void)std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

inline void Check(bool condition, const char* what) {
    if (!condition) Fail(what);
}

// Reads input bytes from the front; yields zeros once the input is used up.
class ByteSource {
public:
    ByteSource(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    const uint8_t* Rest() const { return m_data + m_pos; }
    size_t RestSize() const { return m_size - m_pos; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

}  // namespace tovfuzz
