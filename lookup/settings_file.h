// Reads the settings file through the platform's plain file calls into the
// streaming parser, in fixed pieces, so nothing is allocated.
#pragma once

#include "lookup/settings_ini.h"

namespace tov {

// Settings files larger than this are refused.
inline constexpr size_t kMaxSettingsFileSize = size_t{1024} * 1024;

// Feeds the regular file at path to parser. A missing or unreadable file, or
// anything but a regular file, feeds nothing. False when the file is larger
// than kMaxSettingsFileSize: its last line may have been cut, and a cut value
// must not be taken for the whole one.
bool ReadSettingsFile(const char* path, SettingsIniParser& parser);

}  // namespace tov
