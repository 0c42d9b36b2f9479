// Where tovftp looks for the library's settings file. tovftp links the
// library statically, so the folder of its own module is the program's,
// not the library's: to read the file a host's calls read, it looks where
// the shared library was installed beside it.
#pragma once

#include <string>

namespace tov::tools {

// On Windows: the program's own folder, since tovftp.exe is shipped beside
// DllTovFtpCtrl.dll. Elsewhere: PROGRAM/../lib/MULTIARCH or PROGRAM/../lib
// when the shared library is there; else the program's own folder. Empty
// when the program's folder cannot be found.
std::string InstalledLibraryFolder();

}  // namespace tov::tools
