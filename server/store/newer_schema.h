// The refusal of tables that a newer tovdird wrote, the same for SQLite and
// PostgreSQL: they may hold what this one would damage.
#pragma once

#include <string>

namespace tov::server {

// True, with the message, when `version` is newer than `known`, the
// version this tovdird writes.
inline bool RefuseNewer(int version, int known, std::string& error) {
    if (version <= known) return false;
    error = "the directory database has schema version " + std::to_string(version) +
            ", newer than version " + std::to_string(known) +
            " that this tovdird knows; run a newer tovdird";
    return true;
}

}  // namespace tov::server
