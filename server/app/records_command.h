// `tovdird records ...`: add, update, delete, list, export and import the
// records of a directory database without serving it.
#pragma once

namespace tov::server {

// True when the command line asks for the records command.
bool IsRecordsCommand(int argc, char** argv);

// Runs it; the exit status: 0 done, 1 failed, 64 usage error.
int RunRecordsCommand(int argc, char** argv);

}  // namespace tov::server
