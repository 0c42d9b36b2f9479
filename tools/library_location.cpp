#include "tools/library_location.h"

#include "lookup/login_settings.h"
#include "lookup/settings_search.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace tov::tools {

std::string InstalledLibraryFolder() {
    char folder[kSettingsPathCapacity];
    if (!GetModuleFolder(folder, sizeof folder)) return "";
    const std::string programFolder = folder;
#ifndef _WIN32
    for (const std::string& candidate :
         {programFolder + "/../lib/" TOV_LIBRARY_ARCHITECTURE, programFolder + "/../lib"}) {
        if (access((candidate + "/" TOV_SHARED_LIBRARY_NAME).c_str(), F_OK) == 0) {
            return candidate;
        }
    }
#endif
    return programFolder;
}

}  // namespace tov::tools
