// The exit statuses of tovdird and its records command, and how either
// reports a failure.
#pragma once

#include <iostream>
#include <string>

#include "common/exit_status.h"

namespace tov::server {

inline constexpr int kFailure = 1;
using ::tov::kExitUsage;

// Writes the message to standard error after "tovdird: "; returns `status`
// for the caller to exit with.
inline int Fail(const std::string& message, int status = kFailure) {
    std::cerr << "tovdird: " << message << '\n';
    return status;
}

}  // namespace tov::server
