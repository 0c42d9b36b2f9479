// The RETR argument as a client sends it, through the server's query
// responder over an in-memory directory. The first byte picks the input's
// shape: bit 0 clear, the rest is the argument text as it stands; set, the
// rest is a request image (cut or zero-padded to its size) that is sent as
// base64, so the fuzzer reaches the header and body checks too. Bit 1 makes
// the directory fail. The second byte is the response key. Whatever the
// argument, the answer must be a refusal with a reason and no data, or a
// response whose header says what the answer says and whose length is that
// of its records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "fuzz/memory_directory.h"
#include "query/base64.h"
#include "query/query_formats.h"
#include "server/protocol/query_responder.h"

namespace {

using tov::kQueryHeaderSize;
using tov::kRequestImageSize;
using tov::kWireRecordSize;

constexpr size_t kEncodedImageLength =
    static_cast<size_t>(tov::Base64EncodedLength(kRequestImageSize));

void CheckAnswer(const tov::server::QueryAnswer& answer, bool failing, uint8_t key) {
    if (!answer.ok) {
        tovfuzz::Check(!answer.problem.empty(), "a refusal says why");
        tovfuzz::Check(answer.data.empty(), "a refusal carries no data");
        tovfuzz::Check(!answer.serverFault || failing,
                       "a server fault only when the directory failed");
        return;
    }
    tovfuzz::Check(!failing, "no answer from a failing directory");
    tovfuzz::Check(answer.count <= static_cast<uint32_t>(tov::server::kMaxRecordsPerResponse),
                   "at most the response limit of records");
    tovfuzz::Check(answer.data.size() == kQueryHeaderSize + answer.count * kWireRecordSize,
                   "the data is the header and the records");
    tovfuzz::Check(answer.total >= 0 && answer.count <= static_cast<uint32_t>(answer.total),
                   "no more records than matched");
    auto wire = tovfuzz::ExactCopy(answer.data.data(), kQueryHeaderSize);
    tov::QueryHeader header{};
    const uint8_t decodedKey = tov::DecodeQueryHeader(wire.get(), header);
    tovfuzz::Check(decodedKey == key, "the response carries its key");
    tovfuzz::Check(header.Count == answer.count && header.Total == answer.total &&
                       header.Start == answer.start,
                   "the response header says what the answer says");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tovfuzz::ByteSource source(data, size);
    const uint8_t mode = source.Byte();
    const uint8_t key = source.Byte();
    static tovfuzz::MemoryDirectory directory;
    const bool failing = (mode & 0x02) != 0;
    directory.SetFailing(failing);
    const tov::server::ResponseKeySource keys = [key] { return key; };

    if ((mode & 0x01) == 0) {
        // The argument exactly as received, in a block of its own size.
        auto argument = tovfuzz::ExactCopy(source.Rest(), source.RestSize());
        const std::string_view text(reinterpret_cast<const char*>(argument.get()),
                                    source.RestSize());
        CheckAnswer(tov::server::AnswerQuery(text, directory, keys), failing, key);
        return 0;
    }
    uint8_t image[kRequestImageSize] = {};
    std::memcpy(image, source.Rest(), std::min(source.RestSize(), sizeof image));
    std::unique_ptr<char[]> text(new char[kEncodedImageLength]);
    const int32_t length = tov::Base64Encode(image, static_cast<int32_t>(sizeof image), text.get(),
                                             static_cast<int32_t>(kEncodedImageLength));
    tovfuzz::Check(static_cast<size_t>(length) == kEncodedImageLength, "an image encodes whole");
    const tov::server::QueryAnswer answer = tov::server::AnswerQuery(
        std::string_view(text.get(), kEncodedImageLength), directory, keys);
    CheckAnswer(answer, failing, key);
    return 0;
}
