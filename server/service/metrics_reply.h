// What the metrics endpoint answers to one request head: the counters for
// GET /metrics, a landing page that links them for GET /, a short error
// for anything else. Every reply closes the
// connection, so a client keeps nothing open between scrapes.
#pragma once

#include <string>

#include "server/service/http_request_head.h"
#include "server/service/server_metrics.h"

namespace tov::server {

// The whole reply, status line to body, for a head that is not Incomplete.
std::string MetricsReply(const RequestHead& head, const ServerMetrics& metrics);

}  // namespace tov::server
