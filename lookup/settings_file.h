// Reads the settings file through the platform's plain file calls into the
// streaming parser, in fixed pieces, so nothing is allocated.
#pragma once

#include "lookup/settings_ini.h"

namespace tov {

// Settings files larger than this are refused.
inline constexpr size_t kMaxSettingsFileSize = size_t{1024} * 1024;

enum class SettingsFileRead {
    Missing,  // nothing at the path: the other sources decide
    Read,     // the whole file went to the parser
    // Something is at the path but cannot be read whole: not a regular file,
    // no permission, a sharing violation, an I/O error, or larger than
    // kMaxSettingsFileSize. Its values cannot be known, so none may be
    // guessed: the call is refused.
    Refused,
};

// Feeds the regular file at path to parser. On Windows the path is UTF-8.
// Only a name that is not there at all is Missing: an entry that is there
// but cannot be opened (a dangling link, a loop of links, no permission) is
// Refused. `why`, when not null, receives the fault of a Refused file.
SettingsFileRead ReadSettingsFile(const char* path, SettingsIniParser& parser,
                                  SettingsFileFault* why = nullptr);

}  // namespace tov
