// Reads a password from a file: its first line, without the line end. Used
// by tovftp and tovdird so that no password has to appear on a command line.
#pragma once

#include <string>

namespace tov::tools {

// False with a message when the file cannot be read, is empty, its first
// line holds a NUL or is longer than any password a command line can carry.
// The file is read through fixed buffers that are wiped afterwards, so the
// only copy of the password left is `secret`.
bool ReadSecretFile(const std::string& path, std::string& secret, std::string& error);

// Overwrites the text of a secret, then empties it.
void WipeSecret(std::string& secret);

}  // namespace tov::tools
