/*
 * Turns a RETR argument into the bytes of a response in two halves, with the directory lookup
 * between them. ReadQuery checks and decodes the argument and records a refusal in the
 * QueryRequest; AnswerLookup takes that request and the lookup's end and encodes header and
 * records. AnswerQuery joins them for a caller that can wait for the directory.
 */
#include "server/protocol/query_responder.h"

#include <algorithm>
#include <random>

#include "query/peer_formats.h"

namespace tov::server {

// Each thread seeds its own generator once, so calls need no lock.
uint8_t RandomResponseKey() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 255)(generator));
}

QueryRequest ReadQuery(std::string_view argument) {
    QueryRequest request;
    // Base64 writes four characters for each started group of three bytes: 10 bytes would take (10
    // + 2) / 3 * 4 = 16.
    constexpr size_t kEncodedLength = (kRequestImageSize + 2) / 3 * 4;
    if (argument.size() != kEncodedLength) {
        request.problem = "request of " + std::to_string(argument.size()) +
                          " characters, expected " + std::to_string(kEncodedLength);
        return request;
    }
    uint8_t image[kRequestImageSize];
    const int32_t decoded = Base64Decode(argument.data(), static_cast<int32_t>(argument.size()),
                                         image, static_cast<int32_t>(sizeof image));
    // The length alone does not settle it: 16 characters can hold 10, 11 or 12 bytes, depending on
    // the padding.
    if (decoded != static_cast<int32_t>(kRequestImageSize)) {
        request.problem = "request is not base64 of a whole request image";
        return request;
    }
    QueryHeader header{};
    LookupRequest& lookup = request.lookup;
    if (!DecodeQueryRequest(image, header, lookup.query)) {
        request.problem = "request header is malformed";
        return request;
    }
    request.command = header.Command;
    // The kind is the upper half of Command: 0x05020003 gives 0x0502. It is stored before the
    // checks below, with flags and start, so that a refused request can still be reported with
    // them.
    lookup.kind = header.Command >> 16;
    lookup.flags = header.Flags;
    lookup.start = header.Start;
    if (lookup.kind != QK_PRIMARY && lookup.kind != QK_SECONDARY) {
        request.problem = "unknown query kind";
        return request;
    }
    if (header.Start < 0) {
        request.problem = "negative start index";
        return request;
    }
    // A count of 5000 becomes 1000 and a negative one 0; neither is refused.
    lookup.maxCount =
        std::clamp(static_cast<int32_t>(header.Count), int32_t{0}, kMaxRecordsPerResponse);
    request.ok = true;
    return request;
}

QueryAnswer AnswerLookup(const QueryRequest& request, bool found, const DirectoryPage& page,
                         const std::string& error, const ResponseKeySource& keys) {
    QueryAnswer answer;
    answer.kind = request.lookup.kind;
    answer.flags = static_cast<uint32_t>(request.lookup.flags);
    answer.start = request.lookup.start;
    // Comes before `found`, because AnswerQuery passes false for a refused request too, and that
    // is not the directory's fault.
    if (!request.ok) {
        answer.problem = request.problem;
        return answer;
    }
    if (!found) {
        answer.problem = "directory error: " + error;
        answer.serverFault = true;
        return answer;
    }
    const uint8_t key = keys ? keys() : RandomResponseKey();
    answer.total = page.total;
    answer.count = static_cast<uint32_t>(page.records.size());
    answer.data.resize(kQueryHeaderSize + page.records.size() * kWireRecordSize);
    EncodeResponseHeader(answer.data.data(), request.command, page.total, request.lookup.start,
                         answer.count, key);
    uint8_t* wire = answer.data.data() + kQueryHeaderSize;
    for (const DirRecord& record : page.records) {
        EncodeDirRecord(wire, record, key);
        wire += kWireRecordSize;
    }
    answer.ok = true;
    return answer;
}

QueryAnswer AnswerQuery(std::string_view argument, DirectorySource& directory,
                        const ResponseKeySource& keys) {
    const QueryRequest request = ReadQuery(argument);
    DirectoryPage page;
    std::string error;
    const LookupRequest& lookup = request.lookup;
    const bool found = request.ok && directory.FindPage(lookup.kind, lookup.query, lookup.flags,
                                                        lookup.start, lookup.maxCount, page, error);
    return AnswerLookup(request, found, page, error, keys);
}

}  // namespace tov::server
