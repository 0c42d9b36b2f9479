// The command lines of both programs ask for their help (--help, --help-all)
// or their version the same way: CLI11 throws, and this answers.
#pragma once

#include <CLI/CLI.hpp>
#include <ostream>

namespace tov {

// Writes what `e` asked for to `out` (the help of the subcommand that was
// given, or of the program); false when `e` is a real error instead.
inline bool AnswerCliRequest(const CLI::App& app, const CLI::ParseError& e, std::ostream& out) {
    if (dynamic_cast<const CLI::CallForHelp*>(&e) != nullptr) {
        out << app.help();
    } else if (dynamic_cast<const CLI::CallForAllHelp*>(&e) != nullptr) {
        out << app.help("", CLI::AppFormatMode::All);
    } else if (dynamic_cast<const CLI::CallForVersion*>(&e) != nullptr) {
        out << app.version() << '\n';
    } else {
        return false;
    }
    return true;
}

}  // namespace tov
