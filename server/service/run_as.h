// Giving up root once the listening sockets are bound.
#pragma once

#include <string>

namespace tov::server {

// Makes the whole process (every thread) run as `user`: its group, its
// supplementary groups, its user id; root's rights cannot be taken back
// afterwards. False with a message when the user is unknown or the change
// fails, or when the process, not being root, cannot become `user`.
bool RunAs(const std::string& user, std::string& error);

}  // namespace tov::server
