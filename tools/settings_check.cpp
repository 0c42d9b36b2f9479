/*
 * Goes through the settings text once, line by line, and collects warnings in the order of the
 * lines; the file form reads the whole file and hands its text to the same scan. Two flags carry
 * state from line to line: whether the current section is [Settings], and whether one was seen at
 * all. Keys are compared without regard to case, and an unknown key is matched to the closest
 * known one by edit distance.
 */
#include "tools/settings_check.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "tools/safe_text.h"

namespace tov::tools {
namespace {

// Every key the library reads from section [Settings].
const char* const kKnownKeys[] = {"LoginUser", "LoginPassword", "MaxGroupEntries", "Pipelining",
                                  "CallTimeout"};

// The lambda takes unsigned char because tolower is undefined for a negative char, which a byte
// above 0x7F can be.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// Edits (insert, delete, replace) between two texts, ignoring case.
size_t Distance(const std::string& a, const std::string& b) {
    const std::string x = Lower(a);
    const std::string y = Lower(b);
    // One row of the edit table is kept: row[j] is the distance from the first i characters of x
    // to the first j of y. `diagonal` saves the old value one column left before it is lost. For
    // "ab" against "b" the row goes 0 1, then 1 1, then 2 1, so the result is 1.
    std::vector<size_t> row(y.size() + 1);
    for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= x.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= y.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] != y[j - 1])});
            diagonal = above;
        }
    }
    return row[y.size()];
}

const char* NearestKey(const std::string& key) {
    const char* nearest = kKnownKeys[0];
    for (const char* known : kKnownKeys) {
        // The strict comparison lets the earlier key in the list win a tie.
        if (Distance(key, known) < Distance(key, nearest)) nearest = known;
    }
    return nearest;
}

}  // namespace

std::vector<std::string> CheckSettingsText(const std::string& text) {
    std::vector<std::string> warnings;
    std::istringstream lines(text);
    std::string line;
    bool sectionSeen = false;
    bool inSettings = false;
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::string where = "line " + std::to_string(number) + ": ";
        const std::string content = Trimmed(line);
        if (content.empty() || content[0] == ';' || content[0] == '#') continue;
        if (content[0] == '[') {
            // The whole trimmed line must match, so text after the bracket makes it a different
            // section.
            inSettings = Lower(content) == "[settings]";
            sectionSeen = sectionSeen || inSettings;
            continue;
        }
        const size_t equals = content.find('=');
        if (!inSettings || equals == std::string::npos) continue;
        const std::string key = Trimmed(content.substr(0, equals));
        const bool known = std::any_of(std::begin(kKnownKeys), std::end(kKnownKeys),
                                       [&](const char* k) { return Lower(key) == Lower(k); });
        if (!known) {
            warnings.push_back(where + "unknown key \"" + EscapeControls(key) +
                               "\" is not read (did you mean " + NearestKey(key) + "?)");
            // One finding per line: the ';' test below is for known keys.
            continue;
        }
        if (content.find(';', equals) != std::string::npos) {
            std::string warning = where;
            warning += "the value of " + key;
            warning += " holds ';': it is taken whole, a comment cannot follow a value";
            warnings.push_back(std::move(warning));
        }
    }
    if (!sectionSeen) {
        warnings.emplace_back("no [Settings] section: none of the file's keys are read");
    }
    return warnings;
}

std::vector<std::string> CheckSettingsFile(const std::string& path) {
    // A folder or a file held locked: the library's own refusal says so.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return {};
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    if (!file) return {};
    text << file.rdbuf();  // an empty file sets only text's failbit
    return CheckSettingsText(text.str());
}

}  // namespace tov::tools
