#include <cstdio>
#include <iostream>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "lookup/login_settings.h"
#include "tools/library_location.h"
#include "tools/tovftp_app.h"

#ifndef _WIN32
namespace {

// A standard descriptor left closed would be the next one opened: the
// library's control socket would then receive what is meant for standard
// output. Each closed one gets /dev/null; true when standard output was.
bool ReserveStandardDescriptors() {
    bool outputClosed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) outputClosed = true;
        // The lowest free descriptor: this one, as those below are open.
        (void)open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
    return outputClosed;
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    // Linked statically, the library's sockets are started here rather than
    // by the DLL's start-up.
    WSADATA details;
    if (WSAStartup(MAKEWORD(2, 2), &details) != 0) {
        std::cerr << "tovftp: Windows sockets initialization failed.\n";
        return tov::tools::kExitNoSession;
    }
    // CSV lines end in CR LF already; text mode would double the CR.
    (void)_setmode(_fileno(stdout), _O_BINARY);
    const bool errIsTerminal = _isatty(_fileno(stderr)) != 0;
#else
    if (ReserveStandardDescriptors()) {
        std::cerr << "tovftp: cannot write the output: standard output is closed\n";
        return tov::tools::kExitOutputFailed;
    }
    const bool errIsTerminal = isatty(STDERR_FILENO) == 1;
#endif
    // The settings file the installed library reads, not one beside tovftp.
    static const std::string libraryFolder = tov::tools::InstalledLibraryFolder();
    if (!libraryFolder.empty()) tov::SetSettingsFolderOverride(libraryFolder.c_str());
    return tov::tools::RunTovftp(argc, argv, {std::cout, std::cerr, errIsTerminal});
}
