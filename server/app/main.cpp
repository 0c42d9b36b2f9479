// tovdird: the reference directory server.
#include <exception>

#include "server/app/command_failure.h"
#include "server/app/records_command.h"
#include "server/app/serve_command.h"

// Hands the command line to the records command or the server, and turns an escaped standard
// exception into one error line and status 1.
int main(int argc, char** argv) {
    try {
        if (tov::server::IsRecordsCommand(argc, argv)) {
            return tov::server::RunRecordsCommand(argc, argv);
        }
        return tov::server::RunServeCommand(argc, argv);
    } catch (const std::exception& e) {
        return tov::server::Fail(e.what());
    }
}
