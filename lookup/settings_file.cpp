#include "lookup/settings_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tov {
namespace {
constexpr size_t kChunkSize = 4096;
}  // namespace

#ifdef _WIN32

bool ReadSettingsFile(const char* path, SettingsIniParser& parser) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return true;
    bool whole = true;
    if (GetFileType(file) == FILE_TYPE_DISK) {
        char chunk[kChunkSize];
        size_t total = 0;
        DWORD got = 0;
        while (total < kMaxSettingsFileSize &&
               ReadFile(file, chunk, static_cast<DWORD>(sizeof chunk), &got, nullptr) && got > 0) {
            parser.Feed(chunk, got);
            total += got;
        }
        // Stopped by the size limit with more to come: the last line may be cut.
        if (total >= kMaxSettingsFileSize && ReadFile(file, chunk, 1, &got, nullptr) && got > 0) {
            whole = false;
        }
    }
    CloseHandle(file);
    return whole;
}

#else

bool ReadSettingsFile(const char* path, SettingsIniParser& parser) {
    // O_NONBLOCK keeps a FIFO in the settings file's place from blocking the open.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    bool whole = true;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char chunk[kChunkSize];
        size_t total = 0;
        while (total < kMaxSettingsFileSize) {
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            parser.Feed(chunk, static_cast<size_t>(got));
            total += static_cast<size_t>(got);
        }
        // Stopped by the size limit with more to come: the last line may be cut.
        if (total >= kMaxSettingsFileSize && read(fd, chunk, 1) > 0) whole = false;
    }
    close(fd);
    return whole;
}

#endif

}  // namespace tov
