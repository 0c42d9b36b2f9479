// Reads an options file whole, for every reader of it: a parse fault is
// reported as FILE:LINE: what, as every other fault of the file is.
#pragma once

#include <toml++/toml.h>

#include <string>

namespace tov::server {

inline bool ParseTomlFile(const std::string& path, toml::table& table, std::string& error) {
    try {
        table = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        error = path + ":" + std::to_string(e.source().begin.line) + ": " +
                std::string(e.description());
        return false;
    }
    return true;
}

}  // namespace tov::server
