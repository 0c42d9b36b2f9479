// Options from a TOML file, for the command-line options of the same names.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tov::server {

// What a key's value must be in the file.
enum class ConfigValue { Text, Integer, Number, Flag, TextList };

struct ConfigKey {
    std::string name;  // the key, and the option --name
    ConfigValue value;
};

// Reads the TOML file at `path` and gives the value of each key to the
// option --KEY of `app`, through that option's own conversion and checks,
// unless the command line gave that option already. False with one line per
// fault, each naming the file and its line: an unknown key, a value of the
// wrong type, a value the option refuses, or TOML that cannot be read.
bool ApplyConfigFile(CLI::App& app, const std::vector<ConfigKey>& keys, const std::string& path,
                     std::string& error);

}  // namespace tov::server
