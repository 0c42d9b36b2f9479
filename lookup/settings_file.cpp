#include "lookup/settings_file.h"

#ifdef _WIN32
#include <windows.h>

#include "lookup/wide_path.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "session/secure_wipe.h"

namespace tov {
namespace {
constexpr size_t kChunkSize = 4096;

SettingsFileRead Refuse(SettingsFileFault fault, SettingsFileFault* why) {
    if (why != nullptr) *why = fault;
    return SettingsFileRead::Refused;
}
}  // namespace

#ifdef _WIN32

namespace {

// After CreateFileW found nothing: whether the folder still lists an entry
// of that name (a link whose target is gone, for instance).
bool EntryIsListed(const wchar_t* widePath) {
    if (GetFileAttributesW(widePath) != INVALID_FILE_ATTRIBUTES) return true;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(widePath, &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return true;
}

}  // namespace

SettingsFileRead ReadSettingsFile(const char* path, SettingsIniParser& parser,
                                  SettingsFileFault* why) {
    // Opened by its wide name: the path is UTF-8 (see GetModuleFolder).
    wchar_t widePath[kWidePathCapacity];
    if (!Utf8PathToWide(path, widePath, kWidePathCapacity)) {
        return Refuse(SettingsFileFault::NoFolder, why);
    }
    HANDLE file = CreateFileW(widePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // A folder of that name, no permission and a sharing violation all
        // end here too: only these two errors can mean that nothing is
        // there, and only when no entry of that name is listed either.
        const DWORD error = GetLastError();
        const bool absent = (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) &&
                            !EntryIsListed(widePath);
        return absent ? SettingsFileRead::Missing : Refuse(SettingsFileFault::Unreadable, why);
    }
    SettingsFileRead result = SettingsFileRead::Refused;
    SettingsFileFault fault = SettingsFileFault::Unreadable;
    if (GetFileType(file) == FILE_TYPE_DISK) {
        char chunk[kChunkSize];
        size_t total = 0;
        DWORD got = 0;
        bool failed = false;
        while (total < kMaxSettingsFileSize) {
            if (!ReadFile(file, chunk, static_cast<DWORD>(sizeof chunk), &got, nullptr)) {
                failed = true;
                break;
            }
            if (got == 0) break;
            parser.Feed(chunk, got);
            total += got;
        }
        // Stopped by the size limit with more to come: the last line may be cut.
        const bool tooLarge = !failed && total >= kMaxSettingsFileSize &&
                              (!ReadFile(file, chunk, 1, &got, nullptr) || got > 0);
        if (!failed && !tooLarge) result = SettingsFileRead::Read;
        if (tooLarge) fault = SettingsFileFault::TooLarge;
        SecureWipe(chunk, sizeof chunk);
    }
    CloseHandle(file);
    if (result == SettingsFileRead::Refused && why != nullptr) *why = fault;
    return result;
}

#else

SettingsFileRead ReadSettingsFile(const char* path, SettingsIniParser& parser,
                                  SettingsFileFault* why) {
    // Only a name that is not there at all means no file. lstat sees the
    // entry itself, so a link whose target is gone (or a loop of links) is
    // there and refused by the open below; for a missing file this is the
    // one system call made.
    struct stat entry {};
    if (lstat(path, &entry) != 0) {
        // ENOTDIR: a part of the folder's path is a file, so no file is there.
        return errno == ENOENT || errno == ENOTDIR ? SettingsFileRead::Missing
                                                   : Refuse(SettingsFileFault::Unreadable, why);
    }
    // O_NONBLOCK keeps a FIFO in the settings file's place from blocking the open.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Refuse(SettingsFileFault::Unreadable, why);
    SettingsFileRead result = SettingsFileRead::Refused;
    SettingsFileFault fault = SettingsFileFault::Unreadable;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char chunk[kChunkSize];
        size_t total = 0;
        bool failed = false;
        while (total < kMaxSettingsFileSize) {
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) failed = true;
            if (got <= 0) break;
            parser.Feed(chunk, static_cast<size_t>(got));
            total += static_cast<size_t>(got);
        }
        // Stopped by the size limit with more to come: the last line may be cut.
        const bool tooLarge = !failed && total >= kMaxSettingsFileSize && read(fd, chunk, 1) != 0;
        if (!failed && !tooLarge) result = SettingsFileRead::Read;
        if (tooLarge) fault = SettingsFileFault::TooLarge;
        SecureWipe(chunk, sizeof chunk);
    }
    close(fd);
    if (result == SettingsFileRead::Refused && why != nullptr) *why = fault;
    return result;
}

#endif

}  // namespace tov
