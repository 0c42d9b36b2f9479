/*
 * Starts from the running module's folder and, except on Windows, prefers a neighbouring lib
 * folder that holds the shared library.
 */
#include "tools/library_location.h"

#include "lookup/login_settings.h"
#include "lookup/settings_search.h"

#ifndef _WIN32
#include <unistd.h>

#include <climits>
#include <cstdlib>
#endif

namespace tov::tools {

std::string InstalledLibraryFolder() {
    char folder[kSettingsPathCapacity];
    if (!GetModuleFolder(folder, sizeof folder)) return "";
    std::string programFolder = folder;
#ifndef _WIN32
    for (const std::string& candidate :
         {programFolder + "/../lib/" TOV_LIBRARY_ARCHITECTURE, programFolder + "/../lib"}) {
        char resolved[PATH_MAX];
        // The library's presence decides, not the folder's. realpath then removes the "..",
        // turning /usr/bin/../lib into /usr/lib.
        if (access((candidate + "/" TOV_SHARED_LIBRARY_NAME).c_str(), F_OK) == 0 &&
            realpath(candidate.c_str(), resolved) != nullptr) {
            return resolved;
        }
    }
#endif
    return programFolder;
}

}  // namespace tov::tools
