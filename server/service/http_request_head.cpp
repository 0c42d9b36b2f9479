#include "server/service/http_request_head.h"

namespace tov::server {
namespace {

using State = RequestHead::State;

// The characters of a method or a field name (RFC 9110 token).
bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    constexpr std::string_view kOthers = "!#$%&'*+-.^_`|~";
    return kOthers.find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!IsTokenChar(c)) return false;
    }
    return true;
}

// A request target or a field value: visible ASCII (a value may hold
// spaces and tabs too); bytes past 0x7F are refused rather than guessed at.
bool IsVisible(char c) { return c > 0x20 && c < 0x7F; }

bool IsFieldValue(std::string_view value) {
    for (const char c : value) {
        if (!IsVisible(c) && c != ' ' && c != '\t') return false;
    }
    return true;
}

bool IsTarget(std::string_view target) {
    if (target.empty() || target.front() != '/') return false;
    for (const char c : target) {
        if (!IsVisible(c)) return false;
    }
    return true;
}

// "METHOD SP TARGET SP HTTP/1.x", exactly one space between each.
bool ReadRequestLine(std::string_view line, RequestHead& head) {
    const size_t first = line.find(' ');
    if (first == std::string_view::npos) return false;
    const size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    head.method = line.substr(0, first);
    head.target = line.substr(first + 1, second - first - 1);
    head.version = line.substr(second + 1);
    return IsToken(head.method) && IsTarget(head.target) &&
           (head.version == "HTTP/1.1" || head.version == "HTTP/1.0");
}

// "name: value", the name a token with no space before the colon.
bool IsField(std::string_view line) {
    const size_t colon = line.find(':');
    return colon != std::string_view::npos && IsToken(line.substr(0, colon)) &&
           IsFieldValue(line.substr(colon + 1));
}

}  // namespace

RequestHead ReadRequestHead(std::string_view bytes) {
    RequestHead head;
    size_t lineStart = 0;
    size_t fields = 0;
    for (size_t lineNumber = 0;; ++lineNumber) {
        const size_t end = bytes.find("\r\n", lineStart);
        if (end == std::string_view::npos) {
            // A CR may yet be followed by its LF; any other CR or LF is bare.
            const std::string_view rest = bytes.substr(lineStart);
            const size_t stray = rest.find_first_of("\r\n");
            if (stray != std::string_view::npos &&
                (rest[stray] == '\n' || stray + 1 < rest.size())) {
                head.state = State::Malformed;
            } else {
                head.state = bytes.size() >= kMaxRequestHead ? State::TooLarge : State::Incomplete;
            }
            return head;
        }
        const std::string_view line = bytes.substr(lineStart, end - lineStart);
        lineStart = end + 2;
        if (line.find_first_of("\r\n") != std::string_view::npos) {
            head.state = State::Malformed;
            return head;
        }
        if (lineNumber == 0) {
            if (!ReadRequestLine(line, head)) {
                head = {};
                head.state = State::Malformed;
                return head;
            }
            continue;
        }
        if (line.empty()) {
            head.state = lineStart > kMaxRequestHead ? State::TooLarge : State::Complete;
            return head;
        }
        if (++fields > kMaxRequestFields) {
            head.state = State::TooLarge;
            return head;
        }
        // A line starting with a blank folds onto the one before: refused.
        if (!IsField(line)) {
            head.state = State::Malformed;
            return head;
        }
    }
}

}  // namespace tov::server
