// tovdird without a subcommand: serve the directory until a signal.
#pragma once

namespace tov::server {

// Returns the exit status.
int RunServeCommand(int argc, char** argv);

}  // namespace tov::server
