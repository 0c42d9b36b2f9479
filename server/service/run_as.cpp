#include "server/service/run_as.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tov::server {
namespace {

std::string Failure(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool RunAs(const std::string& user, std::string& error) {
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int status = 0;
    while ((status = getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < (size_t{1} << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (status != 0 || found == nullptr) {
        error = "--run-as: no user " + user;
        return false;
    }
    if (geteuid() == entry.pw_uid && getuid() == entry.pw_uid) return true;
    // Groups first: once the user id is no longer root they cannot change.
    // glibc applies each change to every thread of the process.
    if (initgroups(entry.pw_name, entry.pw_gid) != 0) {
        error = Failure("--run-as: cannot take the groups of " + user);
        return false;
    }
    if (setgid(entry.pw_gid) != 0) {
        error = Failure("--run-as: cannot change the group to " + std::to_string(entry.pw_gid));
        return false;
    }
    if (setuid(entry.pw_uid) != 0) {
        error = Failure("--run-as: cannot become " + user);
        return false;
    }
    // A process that can become root again has not given root up.
    if (entry.pw_uid != 0 && setuid(0) == 0) {
        error = "--run-as: root could be regained after becoming " + user;
        return false;
    }
    return true;
}

}  // namespace tov::server
