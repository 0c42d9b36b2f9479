// The fake FTP server's Serve step: a control connection answered the way a
// directory server answers it, every reply taken from a DirectoryResponder.
#pragma once

#include <functional>
#include <string>

#include "tests/support/directory_responder.h"
#include "tests/support/fake_ftp_connection.h"
#include "tests/support/fake_ftp_server.h"

namespace tov::test {

// Serves the connection until the client closes it (or a fault ends it),
// then waits for the client to close everything. Each command line goes to
// `record`. Returns what went wrong from the server's side, or "".
std::string ServeDirectory(FakeConnection& connection, DirectoryResponder& directory,
                           const FakeFtpServer::Options& options,
                           const std::function<void(const std::string&)>& record);

}  // namespace tov::test
