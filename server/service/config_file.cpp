/*
 * Walks the top-level keys of a TOML file and hands each value, as text, to the CLI11 option of
 * the same name, so the option's own conversion serves both sources. AsArguments checks the type
 * and makes the text; CheckOnly tries a value without keeping it. The command line must be parsed
 * before ApplyConfigFile runs, since an option's count tells whether it was given there. Faults
 * are gathered over all keys and reported together.
 */
#include "server/service/config_file.h"

#include <CLI/CLI.hpp>
#include "server/service/toml_file.h"

namespace tov::server {
namespace {

const char* Wanted(ConfigValue value) {
    switch (value) {
        case ConfigValue::Text:
            return "a string";
        case ConfigValue::Integer:
            return "an integer";
        case ConfigValue::Number:
            return "a number";
        case ConfigValue::Flag:
            return "true or false";
        case ConfigValue::TextList:
            break;
    }
    return "a string or an array of strings";
}

// The node's value as the command line would give it; false when it is not
// of the type the key wants.
bool AsArguments(const toml::node& node, ConfigValue value, std::vector<std::string>& arguments) {
    switch (value) {
        case ConfigValue::Text:
            if (!node.is_string()) return false;
            arguments.push_back(node.as_string()->get());
            return true;
        case ConfigValue::Integer:
            if (!node.is_integer()) return false;
            arguments.push_back(std::to_string(node.as_integer()->get()));
            return true;
        case ConfigValue::Number:
            // A whole number may be written without a decimal point, so 5 is taken as well as 5.0.
            if (node.is_integer()) {
                arguments.push_back(std::to_string(node.as_integer()->get()));
                return true;
            }
            if (!node.is_floating_point()) return false;
            // std::to_string writes six decimals: 2.5 becomes "2.500000".
            arguments.push_back(std::to_string(node.as_floating_point()->get()));
            return true;
        case ConfigValue::Flag:
            if (!node.is_boolean()) return false;
            arguments.emplace_back(node.as_boolean()->get() ? "true" : "false");
            return true;
        case ConfigValue::TextList:
            break;
    }
    if (node.is_string()) {
        arguments.push_back(node.as_string()->get());
        return true;
    }
    const toml::array* array = node.as_array();
    if (array == nullptr) return false;
    for (const toml::node& item : *array) {
        // Strings before the wrong item are already in arguments by now; the caller drops the
        // whole list on false.
        if (!item.is_string()) return false;
        arguments.push_back(item.as_string()->get());
    }
    return true;
}

// Runs the option's conversion and checks on `arguments`, then gives it back
// the results it had; throws what the checks throw.
void CheckOnly(CLI::Option& option, const std::vector<std::string>& arguments) {
    // A copy, because clear() below empties the option's own results.
    const CLI::results_t given = option.results();
    const auto restore = [&] {
        option.clear();
        for (const std::string& result : given) option.add_result(result);
        // The trial run has stored the file's value in whatever the option is bound to, so putting
        // the results back is not enough: the callback must run again to store the command line's
        // value.
        option.run_callback();
    };
    option.clear();
    for (const std::string& argument : arguments) option.add_result(argument);
    try {
        option.run_callback();
    } catch (const CLI::Error&) {
        // Restored before the rethrow, so a refused file value does not displace the one given.
        restore();
        throw;
    }
    restore();
}

}  // namespace

bool ApplyConfigFile(CLI::App& app, const std::vector<ConfigKey>& keys, const std::string& path,
                     std::string& error) {
    toml::table table;
    if (!ParseTomlFile(path, table, error)) return false;
    std::vector<std::string> faults;
    const auto fault = [&](const toml::source_region& where, const std::string& what) {
        faults.push_back(path + ":" + std::to_string(where.begin.line) + ": " + what);
    };
    for (const auto& [key, node] : table) {
        const std::string name(key.str());
        const auto known = std::find_if(keys.begin(), keys.end(),
                                        [&](const ConfigKey& k) { return k.name == name; });
        // A key must be listed in keys and also exist as an option of this app; an option missing
        // from the list cannot be set from the file.
        CLI::Option* option = known == keys.end() ? nullptr : app.get_option_no_throw("--" + name);
        if (option == nullptr) {
            fault(key.source(), "unknown key \"" + name + "\"");
            continue;
        }
        std::vector<std::string> arguments;
        if (!AsArguments(node, known->value, arguments)) {
            fault(node.source(), name + " wants " + Wanted(known->value));
            continue;
        }
        try {
            if (option->count() > 0) {
                // The command line wins, but the file's value is checked all
                // the same: a fault in it would show once the option is dropped.
                CheckOnly(*option, arguments);
            } else {
                for (std::string& argument : arguments) option->add_result(std::move(argument));
                // Adding results only collects text; this call converts, checks and stores it.
                option->run_callback();
            }
        } catch (const CLI::Error& e) {
            fault(node.source(), "bad value for " + name + ": " + e.what());
        }
    }
    // Options accepted along the way keep their file values even when another key makes the result
    // false.
    if (faults.empty()) return true;
    error.clear();
    for (const std::string& line : faults) error += (error.empty() ? "" : "\n") + line;
    return false;
}

}  // namespace tov::server
