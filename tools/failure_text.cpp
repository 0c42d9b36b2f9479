#include "tools/failure_text.h"

#include <cstdlib>

#include "lookup/failure_reason.h"
#include "tools/safe_text.h"

namespace tov::tools {

FailureRecord RecordFailure(const SessionFailure& failure) {
    FailureRecord record;
    record.failure = failure;
    record.failure.reply = nullptr;
    if (failure.reply != nullptr) record.reply = WithoutLineEnd(failure.reply);
    return record;
}

// The library's own words (lookup/failure_reason.h), so that tovftp and a
// host always name a failure alike.
std::string FailureText(const FailureRecord& record, const std::string& where) {
    const size_t colon = where.rfind(':');
    const std::string host = where.substr(0, colon);
    const int port = colon == std::string::npos ? 21 : std::atoi(where.c_str() + colon + 1);
    char text[512];
    TextBuilder builder(text, sizeof text);
    DescribeFailure(record.failure, record.reply.c_str(), host.c_str(), port, builder);
    return text;
}

}  // namespace tov::tools
