/*
 * Runs a lookup with its output buffer placed between two guard zones, times it, and then compares
 * the buffer with what the result code permits. The whole block is filled with one byte value
 * beforehand, so untouched memory can be recognised inside the buffer as well as around it. A
 * mismatch is reported as text in the returned struct rather than as a test failure, which leaves
 * the assertion to the caller. The remaining functions deal with process state: open descriptors,
 * the right to bind port 21, and an environment variable.
 */
#include "tests/robustness/call_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "lookup/entry_array_sink.h"
#include "lookup/group_entry_convert.h"
#include "lookup/lookup_runner.h"

namespace tovtest {
namespace {

using Clock = std::chrono::steady_clock;

// True for a length of zero, which happens when the output fills its buffer exactly. A stray write
// of the guard value itself cannot be noticed.
bool AllGuard(const unsigned char* bytes, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        if (bytes[i] != kGuardByte) return false;
    }
    return true;
}

// Negative, so it cannot be mistaken for a real number of entries.
constexpr int kUntouchedCount = -777;

}  // namespace

AddressCall CallGetAddress(const Endpoint& endpoint, const char* id, const char* key,
                           const std::string& expected) {
    constexpr size_t kAddressSize = 25;
    unsigned char storage[kGuardSize + kAddressSize + kGuardSize];
    std::memset(storage, kGuardByte, sizeof storage);
    char* address = reinterpret_cast<char*>(storage + kGuardSize);

    AddressCall call;
    const auto begin = Clock::now();
    // The exports take no port argument, so a server on another port is reached through the
    // runner.
    if (endpoint.port == 21) {
        call.result = TOVGetAddress(endpoint.address.c_str(), id, key, address);
    } else {
        const tov::LookupTarget target{endpoint.address.c_str(), endpoint.port, "aa", "zq",
                                       endpoint.pipelining};
        call.result = tov::RunAddressLookup(target, id, key, address);
    }
    call.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);

    if (!AllGuard(storage, kGuardSize) ||
        !AllGuard(storage + kGuardSize + kAddressSize, kGuardSize)) {
        call.problem = "guard bytes around the address buffer changed";
    } else if (call.result == TOV_RESULT_OK) {
        const size_t written = expected.size() + 1;
        if (std::memcmp(address, expected.c_str(), written) != 0) {
            call.problem = "address is not \"" + expected + "\"";
        } else if (!AllGuard(storage + kGuardSize + written, kAddressSize - written)) {
            call.problem = "bytes after the address NUL were written";
        }
    } else if (!AllGuard(storage + kGuardSize, kAddressSize)) {
        call.problem = "address buffer touched on a failed call";
    }
    return call;
}

// `expectedCount` must not be negative or exceed `capacity` or the size of `records`, because the
// entry loop indexes both up to it. The checks run from the outer guards inwards, and most return
// at the first problem.
GroupCall CallGetGroupList(const Endpoint& endpoint, const char* name, size_t capacity,
                           const std::vector<tov::DirRecord>& records, int expectedCount) {
    const size_t arrayBytes = capacity * sizeof(GroupEntry);
    // The array begins 64 bytes into the block, which keeps it aligned for GroupEntry as well as
    // guarded.
    std::unique_ptr<unsigned char[]> storage(
        new unsigned char[kGuardSize + arrayBytes + kGuardSize]);
    std::memset(storage.get(), kGuardByte, kGuardSize + arrayBytes + kGuardSize);
    auto* entries = reinterpret_cast<GroupEntry*>(storage.get() + kGuardSize);
    int count = kUntouchedCount;

    GroupCall call;
    const auto begin = Clock::now();
    if (endpoint.port == 21) {
        call.result = TOVGetGroupList(endpoint.address.c_str(), name, &count, entries);
    } else {
        const tov::LookupTarget target{endpoint.address.c_str(), endpoint.port, "aa", "zq",
                                       endpoint.pipelining};
        tov::EntryArraySink sink(&count, entries);
        call.result = tov::RunGroupListing(target, name, sink);
    }
    call.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    call.count = count;

    if (!AllGuard(storage.get(), kGuardSize) ||
        !AllGuard(storage.get() + kGuardSize + arrayBytes, kGuardSize)) {
        call.problem = "guard bytes around the entry array changed";
        return call;
    }
    if (call.result == TOV_RESULT_NO_SESSION) {
        if (count != kUntouchedCount) call.problem = "*count written on result 1";
        // If both were written, this message replaces the one about *count.
        if (!AllGuard(storage.get() + kGuardSize, arrayBytes))
            call.problem = "entries written on result 1";
        return call;
    }
    // Has to come before the loop: a wrong count from the call could otherwise drive the indexing
    // past the array or the records.
    if (count != expectedCount) {
        call.problem =
            "*count is " + std::to_string(count) + ", expected " + std::to_string(expectedCount);
        return call;
    }
    for (int i = 0; i < count; ++i) {
        GroupEntry expected;
        tov::ConvertToGroupEntry(records[static_cast<size_t>(i)], expected);
        // Compares whole entries byte for byte, so it relies on ConvertToGroupEntry setting every
        // byte of `expected`.
        if (std::memcmp(&entries[i], &expected, sizeof expected) != 0) {
            call.problem = "entry " + std::to_string(i) + " differs from its record";
            return call;
        }
    }
    const size_t used = static_cast<size_t>(count) * sizeof(GroupEntry);
    if (!AllGuard(storage.get() + kGuardSize + used, arrayBytes - used)) {
        call.problem = "entries written past *count";
    }
    return call;
}

// Counts the entries of /proc/self/fd, skipping "." and "..". With only descriptors 0, 1 and 2
// open the loop sees four, and 3 is returned. Gives -1 if the directory cannot be opened.
int CountOpenDescriptors() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;  // the directory stream's own descriptor
}

// Tries a real bind and releases the port at once. False can mean missing privilege or a port
// already taken. SO_REUSEADDR keeps connections lingering from an earlier test from causing a
// refusal.
bool CanBindPort21(const char* address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(21);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// With `on` false nothing is set, and a value already in the environment stays in force until the
// destructor.
PipeliningForExports::PipeliningForExports(bool on) {
    if (on) setenv("TOV_PIPELINING", "1", 1);
}

// Clears the variable whatever `on` was and restores no earlier value, so these objects do not
// nest.
PipeliningForExports::~PipeliningForExports() { unsetenv("TOV_PIPELINING"); }

}  // namespace tovtest
