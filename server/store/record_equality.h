// Whether two records are the same record: equal in every field, id24
// without regard to ASCII case, as the directory never holds one twice.
#pragma once

#include <cstdint>
#include <cstring>

#include "query/query_formats.h"
#include "server/store/record_columns.h"

namespace tov::server {

namespace detail {

inline char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

inline bool SameText(const char* a, const char* b, size_t width, bool fold) {
    const size_t length = TextLength(a, width);
    if (length != TextLength(b, width)) return false;
    for (size_t i = 0; i < length; ++i) {
        if ((fold ? FoldAscii(a[i]) : a[i]) != (fold ? FoldAscii(b[i]) : b[i])) return false;
    }
    return true;
}

// FNV-1a, over the bytes a field holds.
inline void Mix(uint64_t& hash, const void* data, size_t size, bool fold = false) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(fold ? FoldAscii(static_cast<char>(bytes[i]))
                                                       : static_cast<char>(bytes[i]));
        hash = (hash ^ c) * 1099511628211ULL;
    }
    hash = (hash ^ 0xFFu) * 1099511628211ULL;  // ends the field
}

inline void MixText(uint64_t& hash, const char* text, size_t width, bool fold = false) {
    Mix(hash, text, TextLength(text, width), fold);
}

}  // namespace detail

inline bool SameStoredRecord(uint32_t kindA, const DirRecord& a, uint32_t kindB,
                             const DirRecord& b) {
    using detail::SameText;
    return kindA == kindB && SameText(a.Name, b.Name, sizeof a.Name, false) &&
           SameText(a.Text16A, b.Text16A, sizeof a.Text16A, false) &&
           std::memcmp(a.Data128, b.Data128, sizeof a.Data128) == 0 &&
           SameText(a.Text256, b.Text256, sizeof a.Text256, false) &&
           SameText(a.Key32, b.Key32, sizeof a.Key32, false) &&
           SameText(a.Id24, b.Id24, sizeof a.Id24, true) &&
           SameText(a.Address, b.Address, sizeof a.Address, false) &&
           SameText(a.Extra16, b.Extra16, sizeof a.Extra16, false) && a.Word1 == b.Word1 &&
           a.Word2 == b.Word2 && a.Word3 == b.Word3 && a.Value32 == b.Value32 &&
           SameText(a.Text16B, b.Text16B, sizeof a.Text16B, false) &&
           std::memcmp(a.Tail16, b.Tail16, sizeof a.Tail16) == 0;
}

// A hash that equal records share (SameStoredRecord), for finding the
// candidates among many records.
inline uint64_t RecordDigest(uint32_t kind, const DirRecord& r) {
    using detail::Mix;
    using detail::MixText;
    uint64_t hash = 14695981039346656037ULL;
    Mix(hash, &kind, sizeof kind);
    MixText(hash, r.Name, sizeof r.Name);
    MixText(hash, r.Text16A, sizeof r.Text16A);
    Mix(hash, r.Data128, sizeof r.Data128);
    MixText(hash, r.Text256, sizeof r.Text256);
    MixText(hash, r.Key32, sizeof r.Key32);
    MixText(hash, r.Id24, sizeof r.Id24, true);
    MixText(hash, r.Address, sizeof r.Address);
    MixText(hash, r.Extra16, sizeof r.Extra16);
    const int32_t numbers[] = {r.Word1, r.Word2, r.Word3, r.Value32};
    Mix(hash, numbers, sizeof numbers);
    MixText(hash, r.Text16B, sizeof r.Text16B);
    Mix(hash, r.Tail16, sizeof r.Tail16);
    return hash;
}

// True when the bytes are all zero: such a data field is stored empty.
inline bool AllZero(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

}  // namespace tov::server
