/*
 * Chooses the database by the form of the location, with the same test for opening and checking,
 * so both take a location for the same database.
 */
#include "server/store/directory_open.h"

#include "server/store/postgres/postgres_store.h"
#include "server/store/sqlite/sqlite_file_check.h"
#include "server/store/sqlite/sqlite_store.h"

namespace tov::server {

std::unique_ptr<DirectoryConnection> OpenDirectory(const std::string& location,
                                                   std::string& error) {
    if (IsPostgresLocation(location)) return PostgresStore::Open(location, error);
    return SqliteStore::Open(location, error);
}

std::string WithQueryDeadline(const std::string& location, std::chrono::milliseconds limit) {
    return WithStatementTimeout(location, limit);
}

bool CheckDirectory(const std::string& location, std::string& error) {
    // The connection is opened only to see whether it can be, and is closed again before this
    // returns.
    if (IsPostgresLocation(location)) return PostgresStore::Open(location, error) != nullptr;
    return InspectSqliteFile(location, error);
}

}  // namespace tov::server
