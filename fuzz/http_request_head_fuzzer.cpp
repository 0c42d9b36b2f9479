// The metrics endpoint's request-head reader on any bytes. The first input
// byte picks a point at which the rest is also read cut short, as a
// connection delivers it in pieces. A complete head must be well-formed
// and lie within the bytes; reading more bytes must never change a
// complete head nor mend a refused one; an incomplete head is always
// smaller than the bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "server/service/http_request_head.h"

namespace {

using tov::server::kMaxRequestHead;
using tov::server::ReadRequestHead;
using tov::server::RequestHead;
using State = RequestHead::State;

bool Within(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void CheckHead(const RequestHead& head, std::string_view bytes) {
    if (head.state == State::Incomplete) {
        tovfuzz::Check(bytes.size() < kMaxRequestHead, "an incomplete head past the bound");
    }
    if (head.state != State::Complete) return;
    tovfuzz::Check(
        Within(head.method, bytes) && Within(head.target, bytes) && Within(head.version, bytes),
        "a complete head's parts outside the bytes");
    tovfuzz::Check(!head.method.empty(), "a complete head without a method");
    tovfuzz::Check(!head.target.empty() && head.target.front() == '/', "a target that is no path");
    tovfuzz::Check(head.version == "HTTP/1.1" || head.version == "HTTP/1.0", "an odd version");
    const size_t end = bytes.find("\r\n\r\n");
    tovfuzz::Check(end != std::string_view::npos && end + 4 <= kMaxRequestHead,
                   "a complete head without its end within the bound");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto copy = tovfuzz::ExactCopy(data + 1, size - 1);
    const std::string_view whole(reinterpret_cast<const char*>(copy.get()), size - 1);
    const size_t cut = whole.size() * data[0] / 256;
    const auto part = tovfuzz::ExactCopy(data + 1, cut);
    const std::string_view prefix(reinterpret_cast<const char*>(part.get()), cut);

    const RequestHead early = ReadRequestHead(prefix);
    const RequestHead late = ReadRequestHead(whole);
    CheckHead(early, prefix);
    CheckHead(late, whole);
    if (early.state == State::Complete) {
        tovfuzz::Check(late.state == State::Complete && late.method == early.method &&
                           late.target == early.target && late.version == early.version,
                       "more bytes changed a complete head");
    }
    if (early.state == State::Malformed || early.state == State::TooLarge) {
        tovfuzz::Check(late.state != State::Complete, "more bytes mended a refused head");
    }
    return 0;
}
