// tovdird --check-config: everything a start would need, checked without
// serving, so that a changed options file can be tried before a restart.
#pragma once

#include "server/app/serve_options.h"

namespace tov::server {

// Checks the options (with the faults the options file had), the password
// file, the database (opened read-only), the imports, the log file and that
// the listen, metrics and passive ports can be bound. Writes every problem
// to standard error and returns 0 when there is none, 64 when an option is
// at fault, 1 when only what the options name is.
int RunCheckConfig(const ServeOptions& options);

}  // namespace tov::server
