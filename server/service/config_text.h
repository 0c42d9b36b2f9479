// One text value of an options file, for a command that takes only some of
// its keys (tovdird records reads the database the server serves).
#pragma once

#include <string>

namespace tov::server {

// The options file the Debian package installs, and that the unit serves.
inline constexpr const char* kSystemConfigFile = "/etc/tovdird/tovdird.toml";

// The string value of `key` in the TOML file at `path`; empty when the file
// has no such key. False with a message naming the file and its line when
// the file cannot be read or the value is not a string.
bool ReadConfigText(const std::string& path, const std::string& key, std::string& value,
                    std::string& error);

}  // namespace tov::server
