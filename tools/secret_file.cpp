/*
 * Hands over the first line of a file only after every check has passed, so a failed call leaves
 * the caller's `secret` as it was.
 */
#include "tools/secret_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tov::tools {

bool ReadSecretFile(const std::string& path, std::string& secret, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    std::getline(file, line);
    // Binary mode keeps the CR of a CR LF ending, and getline removes just the LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
        error = path + " holds no password on its first line";
        return false;
    }
    if (line.find('\0') != std::string::npos) {
        error = path + " holds a NUL byte";
        return false;
    }
    secret = std::move(line);
    return true;
}

}  // namespace tov::tools
