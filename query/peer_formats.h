// The server's side of the query formats: reading a request image and
// writing a response. The library itself never needs these; the reference
// server and the test servers use them, so every peer speaks one format.
#pragma once

#include <cstdint>

#include "query/query_formats.h"

namespace tov {

// Unscrambles a 636-byte request image (key in byte 13) and yields its header
// and the query record the flagged body fields describe. False when the
// image cannot be a request (for instance a body length other than 596).
bool DecodeQueryRequest(const uint8_t* image, QueryHeader& header, DirRecord& query);
// Writes a scrambled 40-byte response header carrying Total and Count.
void EncodeResponseHeader(uint8_t* wire, uint32_t command, int32_t total, int32_t start,
                          uint32_t count, uint8_t key);
// Writes one record as a scrambled 580-byte wire record.
void EncodeDirRecord(uint8_t* wire, const DirRecord& record, uint8_t key);
// Decodes base64 text (standard alphabet, padding optional); returns the byte
// count, or -1 for text that is not base64 or does not fit capacity.
int32_t Base64Decode(const char* text, int32_t length, uint8_t* out, int32_t capacity);

}  // namespace tov
