// Reads the head of one HTTP/1.x request (its request line and header
// fields, up to the empty line) from the bytes received so far, strictly:
// lines end in CRLF, header names are tokens, values hold no control
// bytes, and nothing is folded. Pure, for the metrics endpoint, which
// keeps the bytes in a buffer of kMaxRequestHead and gives up past it.
#pragma once

#include <cstddef>
#include <string_view>

namespace tov::server {

// The largest request head accepted; a scrape's is a few hundred bytes.
inline constexpr size_t kMaxRequestHead = 4096;
// Header fields accepted in one request.
inline constexpr size_t kMaxRequestFields = 32;

struct RequestHead {
    enum class State {
        Incomplete,  // no empty line yet: more bytes are needed
        Complete,    // a whole, well-formed head
        Malformed,   // not a request head this reader accepts
        TooLarge,    // more fields than kMaxRequestFields, or a head past kMaxRequestHead
    };
    State state = State::Incomplete;
    // When Complete: views into the bytes read.
    std::string_view method;
    std::string_view target;
    std::string_view version;  // "HTTP/1.0" or "HTTP/1.1"
};

// Reads `bytes`, everything received on the connection so far.
RequestHead ReadRequestHead(std::string_view bytes);

}  // namespace tov::server
