#include "server/protocol/query_responder.h"

#include <algorithm>
#include <random>

#include "query/peer_formats.h"

namespace tov::server {

uint8_t RandomResponseKey() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 255)(generator));
}

QueryAnswer AnswerQuery(std::string_view argument, DirectorySource& directory,
                        const ResponseKeySource& keys) {
    QueryAnswer answer;
    constexpr size_t kEncodedLength = (kRequestImageSize + 2) / 3 * 4;
    if (argument.size() != kEncodedLength) {
        answer.problem = "request of " + std::to_string(argument.size()) +
                         " characters, expected " + std::to_string(kEncodedLength);
        return answer;
    }
    uint8_t image[kRequestImageSize];
    const int32_t decoded = Base64Decode(argument.data(), static_cast<int32_t>(argument.size()),
                                         image, static_cast<int32_t>(sizeof image));
    if (decoded != static_cast<int32_t>(kRequestImageSize)) {
        answer.problem = "request is not base64 of a whole request image";
        return answer;
    }
    QueryHeader header{};
    DirRecord query{};
    if (!DecodeQueryRequest(image, header, query)) {
        answer.problem = "request header is malformed";
        return answer;
    }
    const uint32_t kind = header.Command >> 16;
    answer.kind = kind;
    answer.flags = header.Flags;
    answer.start = header.Start;
    if (kind != QK_PRIMARY && kind != QK_SECONDARY) {
        answer.problem = "unknown query kind";
        return answer;
    }
    if (header.Start < 0) {
        answer.problem = "negative start index";
        return answer;
    }
    const int32_t wanted =
        std::clamp(static_cast<int32_t>(header.Count), int32_t{0}, kMaxRecordsPerResponse);

    DirectoryPage page;
    std::string error;
    if (!directory.FindPage(kind, query, header.Flags, header.Start, wanted, page, error)) {
        answer.problem = "directory error: " + error;
        answer.serverFault = true;
        return answer;
    }
    const uint8_t key = keys ? keys() : RandomResponseKey();
    answer.total = page.total;
    answer.count = static_cast<uint32_t>(page.records.size());
    answer.data.resize(kQueryHeaderSize + page.records.size() * kWireRecordSize);
    EncodeResponseHeader(answer.data.data(), header.Command, page.total, header.Start, answer.count,
                         key);
    uint8_t* wire = answer.data.data() + kQueryHeaderSize;
    for (const DirRecord& record : page.records) {
        EncodeDirRecord(wire, record, key);
        wire += kWireRecordSize;
    }
    answer.ok = true;
    return answer;
}

}  // namespace tov::server
