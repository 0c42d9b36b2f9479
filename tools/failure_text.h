// The one line tovftp prints for a failure the library's layers reported.
#pragma once

#include <string>

#include "session/session_observer.h"

namespace tov::tools {

// A copy of a reported failure that outlives the report.
struct FailureRecord {
    SessionFailure failure{FailedStep::ControlConnection, FailureCause::Error};
    std::string reply;  // the refused reply's last line as received, without its line end
};

FailureRecord RecordFailure(const SessionFailure& failure);

// Why the step failed, in words, for the server at `where` ("ADDR:PORT").
std::string FailureText(const FailureRecord& record, const std::string& where);

}  // namespace tov::tools
