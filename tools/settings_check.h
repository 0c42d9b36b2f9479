// Warnings about a settings file that the library takes without complaint
// but that likely does not say what its writer meant: a key that is no
// setting (the nearest one named), no [Settings] section at all, and a ';'
// inside a value (a comment after a value is part of the value).
#pragma once

#include <string>
#include <vector>

namespace tov::tools {

// One warning per finding, each naming its line; never a value's text.
std::vector<std::string> CheckSettingsText(const std::string& text);

// The same for the file at path; nothing when it cannot be read.
std::vector<std::string> CheckSettingsFile(const std::string& path);

}  // namespace tov::tools
