#include "server/service/config_text.h"

#include <toml++/toml.h>

namespace tov::server {

bool ReadConfigText(const std::string& path, const std::string& key, std::string& value,
                    std::string& error) {
    toml::table table;
    try {
        table = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        error = path + ":" + std::to_string(e.source().begin.line) + ": " +
                std::string(e.description());
        return false;
    }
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
