/*
 * Turns a parsed request head into the full text of an HTTP reply. The parse state is judged
 * first, then the method, then the path, so a broken head never reaches the counters, which are
 * rendered for /metrics alone.
 */
#include "server/service/metrics_reply.h"

namespace tov::server {
namespace {

// `extra` lands between two header lines, so it must be empty or whole lines that each end in
// \r\n; Content-Length counts the bytes of `body`.
std::string Reply(const char* status, const char* type, const std::string& body,
                  const char* extra = "") {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "Connection: close\r\n\r\n" + body;
}

std::string Error(const char* status) {
    return Reply(status, "text/plain", std::string(status) + "\n");
}

}  // namespace

std::string MetricsReply(const RequestHead& head, const ServerMetrics& metrics) {
    switch (head.state) {
        case RequestHead::State::Complete:
            break;
        case RequestHead::State::TooLarge:
            return Error("431 Request Header Fields Too Large");
        case RequestHead::State::Incomplete:
        case RequestHead::State::Malformed:
            return Error("400 Bad Request");
    }
    if (head.method != "GET") {
        return Reply("405 Method Not Allowed", "text/plain", "405 Method Not Allowed\n",
                     "Allow: GET\r\n");
    }
    // A scraper may add a query string; the path alone names the page.
    const std::string_view path = head.target.substr(0, head.target.find('?'));
    // Without a '?' find gives npos and substr keeps the whole target, so "/metrics" and
    // "/metrics?x=1" both end as "/metrics".
    if (path == "/") {
        return Reply("200 OK", "text/html; charset=utf-8",
                     "<!DOCTYPE html>\n<html><head><title>tovdird</title></head><body>\n"
                     "<h1>tovdird</h1>\n<p><a href=\"/metrics\">Metrics</a></p>\n</body></html>\n");
    }
    if (path != "/metrics") return Error("404 Not Found");
    return Reply("200 OK", "text/plain; version=0.0.4", metrics.Render());
}

}  // namespace tov::server
