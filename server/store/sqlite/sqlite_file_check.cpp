/*
 * Finds out whether this process can open and write a database file, and puts the cause in words
 * when it cannot. SqliteFileProblem asks the file system alone, while InspectSqliteFile also opens
 * the database read-only and queries it. The second uses the first twice: to add a cause to
 * SQLite's message when the open fails, and to check write access once the queries have passed.
 */
#include "server/store/sqlite/sqlite_file_check.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "server/store/newer_schema.h"
#include "server/store/sqlite/sqlite_schema.h"

namespace tov::server {
namespace {

bool IsUri(const std::string& location) { return location.rfind("file:", 0) == 0; }

std::string Folder(const std::string& path) {
    // A bare file name has no parent path: "tov.db" gives "", which becomes ".", the working
    // directory.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

// The reason access(2) gives for `path`, empty when it allows `mode`.
std::string Denied(const std::string& path, int mode) {
    if (access(path.c_str(), mode) == 0) return {};
    return path + ": " + std::strerror(errno);
}

// Runs a statement yielding one integer.
bool QueryInteger(sqlite3* db, const char* sql, int64_t& value) {
    // Stays null when the prepare fails, and finalizing null does nothing, so one path serves
    // success and failure.
    sqlite3_stmt* stmt = nullptr;
    const bool ok = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
                    sqlite3_step(stmt) == SQLITE_ROW;
    if (ok) value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return ok;
}

}  // namespace

std::string SqliteFileProblem(const std::string& location) {
    if (IsUri(location)) return {};
    const std::string folder = Folder(location);
    std::error_code failure;
    // With an error_code the call returns false instead of throwing, so a folder that cannot be
    // examined is reported as missing too.
    if (!std::filesystem::is_directory(folder, failure)) {
        return "the folder " + folder + " does not exist";
    }
    // The write-ahead log and its index are files beside the database.
    if (std::string denied = Denied(folder, W_OK | X_OK); !denied.empty()) return denied;
    if (!std::filesystem::exists(location, failure)) return {};
    return Denied(location, R_OK | W_OK);
}

bool InspectSqliteFile(const std::string& location, std::string& error) {
    // A read-only open creates nothing, so a missing file is settled here, before SQLite would
    // fail on it.
    if (!IsUri(location) && !std::filesystem::exists(location)) {
        const std::string folder = Folder(location);
        if (std::filesystem::is_directory(folder)) return true;
        error = "the folder " + folder + " does not exist";
        return false;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(location.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands back a handle even when the open fails; it holds the message, which
        // is copied before the close frees it.
        error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        if (std::string cause = SqliteFileProblem(location); !cause.empty()) error += ": " + cause;
        return false;
    }
    int64_t version = 0;
    int64_t tables = 0;
    int64_t records = 0;
    bool ok = QueryInteger(db, "PRAGMA user_version", version) &&
              QueryInteger(db,
                           "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                           "name = 'dir_record'",
                           tables);
    if (!ok) {
        error = sqlite3_errmsg(db);
    } else if (RefuseNewer(static_cast<int>(version), kSchemaVersion, error)) {
        ok = false;
    } else if (tables > 0 &&  // an empty file gets its tables on the first start
               !QueryInteger(db, "SELECT COUNT(*) FROM dir_record", records)) {
        error = sqlite3_errmsg(db);
        ok = false;
    }
    sqlite3_close(db);
    // A read-only open succeeds on a file without write permission, so the queries above say
    // nothing about writing.
    if (ok) {
        // Serving writes the log files beside the database.
        if (std::string cause = SqliteFileProblem(location); !cause.empty()) {
            error = cause;
            ok = false;
        }
    }
    return ok;
}

}  // namespace tov::server
