// Reads the settings file through the platform's plain file calls into the
// streaming parser, in fixed pieces, so nothing is allocated.
#pragma once

#include "lookup/settings_ini.h"

namespace tov {

// Settings files larger than this are read no further.
inline constexpr size_t kMaxSettingsFileSize = size_t{1024} * 1024;

// Feeds the regular file at path to parser. A missing or unreadable file, or
// anything but a regular file, feeds nothing.
void ReadSettingsFile(const char* path, SettingsIniParser& parser);

}  // namespace tov
