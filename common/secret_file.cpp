/*
 * Reads a password through fixed stack buffers with plain descriptor reads. ReadSecretFile has
 * ReadFirstLine fill its line buffer, judges the returned length, and replaces the caller's secret
 * only once the text passes; on failure the secret stays untouched and error is set. Once the file
 * is open, both buffers are wiped whatever the outcome.
 */
#include "common/secret_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "session/secure_wipe.h"

namespace tov::tools {
namespace {

// Longer than any line that a USER or PASS command can carry.
constexpr size_t kMaxSecretLine = 4096;

// The first line of fd, without its line end, into line; its length, or -1
// on a read error, or kMaxSecretLine when it does not fit.
ssize_t ReadFirstLine(int fd, char (&line)[kMaxSecretLine]) {
    size_t length = 0;
    char chunk[512];
    // -2 means still reading; it can't clash with -1 or a length.
    ssize_t result = -2;
    while (result == -2) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result = -1;
        } else if (got == 0) {
            result = static_cast<ssize_t>(length);
        } else {
            for (ssize_t i = 0; i < got && result == -2; ++i) {
                // Tested before the full check, yet 4096 bytes plus LF still return 4096, the
                // too-long value, so 4095 is the longest line that fits.
                if (chunk[i] == '\n') {
                    result = static_cast<ssize_t>(length);
                } else if (length == sizeof line) {
                    result = static_cast<ssize_t>(sizeof line);
                } else {
                    line[length++] = chunk[i];
                }
            }
        }
    }
    SecureWipe(chunk, sizeof chunk);
    return result;
}

}  // namespace

bool ReadSecretFile(const std::string& path, std::string& secret, std::string& error) {
#ifdef _WIN32
    const int fd = open(path.c_str(), O_RDONLY | O_BINARY);
#else
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    if (fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    char line[kMaxSecretLine];
    ssize_t length = ReadFirstLine(fd, line);
    // Saved first because close may overwrite errno.
    const int readError = errno;
    close(fd);
    // A line of just CR LF drops from 1 to 0 here and counts as empty.
    if (length > 0 && length < static_cast<ssize_t>(sizeof line) && line[length - 1] == '\r') {
        --length;
    }
    bool ok = false;
    if (length < 0) {
        error = "cannot read " + path + ": " + std::strerror(readError);
    } else if (length == 0) {
        error = path + " holds no password on its first line";
    } else if (length == static_cast<ssize_t>(sizeof line)) {
        error = "the first line of " + path + " is too long for a password";
    } else if (std::memchr(line, '\0', static_cast<size_t>(length)) != nullptr) {
        error = path + " holds a NUL byte";
    } else {
        // Wiped before assign, since a shorter password would leave the old one's tail in the
        // buffer.
        WipeSecret(secret);
        secret.assign(line, static_cast<size_t>(length));
        ok = true;
    }
    SecureWipe(line, sizeof line);
    return ok;
}

void WipeSecret(std::string& secret) {
    // Must precede clear, after which size() is 0 and nothing would be overwritten.
    SecureWipe(secret.data(), secret.size());
    secret.clear();
}

}  // namespace tov::tools
