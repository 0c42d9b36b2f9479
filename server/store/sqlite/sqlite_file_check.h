// What stands between tovdird and an SQLite database file, in the
// operator's terms: SQLite says only "unable to open database file".
#pragma once

#include <string>

namespace tov::server {

// Why the file at `location` cannot be opened for writing (or created):
// a missing folder, or the permission denied on the file or its folder.
// Empty when no such cause is found, and for SQLite URIs (file:...).
std::string SqliteFileProblem(const std::string& location);

// Opens the database read-only, as a check before serving it: false with a
// message when it cannot be read or written, or is of a newer schema. A
// missing file in a folder that exists passes: serving creates it.
bool InspectSqliteFile(const std::string& location, std::string& error);

}  // namespace tov::server
