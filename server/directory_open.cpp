/*
 * Chooses the storage backend from the location text alone: PostgresStore when IsPostgresLocation
 * accepts it, otherwise DirectoryStore, whose result and error pass through unchanged.
 */
#include "server/directory_open.h"

#include "server/directory_store.h"
#include "server/postgres_store.h"

namespace tov::server {

std::unique_ptr<DirectoryConnection> OpenDirectory(const std::string& location,
                                                   std::string& error) {
    if (IsPostgresLocation(location)) return PostgresStore::Open(location, error);
    return DirectoryStore::Open(location, error);
}

}  // namespace tov::server
