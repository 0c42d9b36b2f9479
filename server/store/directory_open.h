// Opens the directory a location names: a postgresql:// URI a PostgreSQL
// database, anything else an SQLite file name or URI.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "server/store/directory_connection.h"

namespace tov::server {

// Null with a message when the database cannot be opened or its tables
// cannot be used.
std::unique_ptr<DirectoryConnection> OpenDirectory(const std::string& location, std::string& error);

// The location with a limit on each statement, where its database takes
// one from the location (PostgreSQL); any other location as it is.
std::string WithQueryDeadline(const std::string& location, std::chrono::milliseconds limit);

// Whether the directory could be served, checked without changing it: an
// SQLite file is opened read-only (a missing file in a folder that exists
// is no problem: serving creates it); a PostgreSQL database is connected to
// and its tables checked as serving would. False with a message.
bool CheckDirectory(const std::string& location, std::string& error);

}  // namespace tov::server
