// Reads a password from a file: its first line, without the line end. Used
// by tovftp and tovdird so that no password has to appear on a command line.
#pragma once

#include <string>

namespace tov::tools {

// False with a message when the file cannot be read, is empty, or its first
// line holds a NUL.
bool ReadSecretFile(const std::string& path, std::string& secret, std::string& error);

}  // namespace tov::tools
