/*
 * Looks up one top-level key of a TOML file and returns its string.
 */
#include "server/service/config_text.h"

#include "server/service/toml_file.h"

namespace tov::server {

bool ReadConfigText(const std::string& path, const std::string& key, std::string& value,
                    std::string& error) {
    toml::table table;
    if (!ParseTomlFile(path, table, error)) return false;
    // Cleared before the lookup, so a missing key does not leave the caller's old value; a file
    // that fails to parse leaves it untouched.
    value.clear();
    const toml::node* node = table.get(key);
    if (node == nullptr) return true;
    if (!node->is_string()) {
        error =
            path + ":" + std::to_string(node->source().begin.line) + ": " + key + " wants a string";
        return false;
    }
    value = node->as_string()->get();
    return true;
}

}  // namespace tov::server
