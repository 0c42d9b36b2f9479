// tovftp's whole behaviour behind main: parses the command line, runs the
// lookup through the library and prints the result. Returns the exit status.
#pragma once

#include <ostream>

#include "common/exit_status.h"

namespace tov::tools {

// Exit statuses.
inline constexpr int kExitFound = 0;
inline constexpr int kExitNoSession = 1;
inline constexpr int kExitLookupFailed = 2;
using ::tov::kExitUsage;
// The result could not be written (a full disk, a closed standard output).
inline constexpr int kExitOutputFailed = 74;

struct ToolStreams {
    std::ostream& out;
    std::ostream& err;
    // Whether err is a terminal: progress of a long listing is shown only then.
    bool errIsTerminal = false;
};

int RunTovftp(int argc, const char* const* argv, ToolStreams streams);

}  // namespace tov::tools
