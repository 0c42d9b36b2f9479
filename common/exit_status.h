// Exit statuses both programs share, after sysexits.h.
#pragma once

namespace tov {

// The command line was wrong: an unknown option, a bad value, a missing argument.
inline constexpr int kExitUsage = 64;

}  // namespace tov
