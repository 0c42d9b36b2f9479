/*
 * Decides from the password, the listen address and two options whether serving goes ahead
 * quietly, with a warning or not at all. The tests run in that order, so a changed password
 * settles the matter before the address is looked at.
 */
#include "server/app/default_login.h"

#include <arpa/inet.h>

namespace tov::server {

bool IsLoopbackAddress(const std::string& dotted) {
    in_addr address{};
    if (inet_pton(AF_INET, dotted.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

DefaultLoginCheck CheckDefaultLogin(const ServeOptions& options, const ServerConfig& config) {
    // A password file or TOVDIRD_PASSWORD that repeats the built-in password
    // is no better than none.
    if (config.credentials.password != Credentials{}.password) return {};
    const std::string& where = config.listenAddress;
    if (IsLoopbackAddress(config.listenAddress)) {
        // The demo option silences the warning on loopback only; beyond it, demo has no effect on
        // the verdict.
        if (options.demo) return {};
        return {DefaultLoginVerdict::Warn,
                "warning: serving the built-in login (user " + config.credentials.user + ") on " +
                    where +
                    "; give a password file (--password-file) before listening beyond loopback"};
    }
    if (options.allowDefaultLogin) {
        return {DefaultLoginVerdict::Warn,
                "warning: serving the built-in login on " + where +
                    ", which anyone who reaches that address can use (allow-default-login)"};
    }
    return {DefaultLoginVerdict::Refuse,
            "refusing to serve the built-in login on " + where +
                ": anyone who reaches that address could use it. Give a password: "
                "--password-file FILE (or password-file = \"FILE\" in the options file), a "
                "file whose first line is the password, readable by the server's user only; "
                "or set TOVDIRD_PASSWORD. --allow-default-login (allow-default-login = true) "
                "serves the built-in login anyway"};
}

}  // namespace tov::server
