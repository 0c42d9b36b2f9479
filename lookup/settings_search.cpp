/*
 * Finds the settings file to use and feeds it to the caller's parser, noting in origin what was
 * tried. Only a result of Missing moves the search from the module's folder to the system path; a
 * file that was read or refused ends it. The two overrides are shared by the whole process and
 * loaded during each search, so they have to be set before the search they are meant for.
 */
#include "lookup/settings_search.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "lookup/login_settings.h"

namespace tov {
namespace {

#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// Only the pointer is kept, so the caller's text must stay alive while a search may use it; null
// means no override.
std::atomic<const char*> g_settingsFolderOverride{nullptr};
std::atomic<const char*> g_systemFileOverride{nullptr};

// folder + separator + file name; false when it does not fit.
bool BuildSettingsPath(const char* folder, char* path, size_t capacity) {
    const size_t folderLength = std::strlen(folder);
    // An empty folder gets no separator: the result is then a bare file name, not one at the root.
    // Either slash counts as an ending on every platform.
    const bool needsSeparator =
        folderLength > 0 && folder[folderLength - 1] != '/' && folder[folderLength - 1] != '\\';
    const char separator[2] = {needsSeparator ? kPathSeparator : '\0', '\0'};
    const int length =
        std::snprintf(path, capacity, "%s%s%s", folder, separator, kSettingsFileName);
    // snprintf returns the length of the whole text without its NUL, so a result equal to capacity
    // already means a cut path.
    return length > 0 && static_cast<size_t>(length) < capacity;
}

// The settings file beside the library module (or in the folder a test or
// tovftp named instead).
bool ModuleSettingsPath(char* path, size_t capacity) {
    char folder[kSettingsPathCapacity];
    const char* override = g_settingsFolderOverride.load();
    if (override != nullptr) {
        const int length = std::snprintf(folder, sizeof folder, "%s", override);
        if (length < 0 || static_cast<size_t>(length) >= sizeof folder) return false;
    } else if (!GetModuleFolder(folder, sizeof folder)) {
        return false;
    }
    return BuildSettingsPath(folder, path, capacity);
}

// Appends path to the NUL-separated list, if it fits.
void NoteSearched(SettingsOrigin* origin, const char* path) {
    if (origin == nullptr) return;
    size_t used = 0;
    // Each pass jumps over one entry and its NUL until it meets an empty one: with "/a" stored,
    // used stops at 3.
    while (used + 1 < sizeof origin->searched && origin->searched[used] != '\0') {
        used += std::strlen(origin->searched + used) + 1;
    }
    const size_t length = std::strlen(path);
    // The 2 is for the path's own NUL and the one that closes the list.
    if (used + length + 2 > sizeof origin->searched) return;
    std::memcpy(origin->searched + used, path, length + 1);
    origin->searched[used + length + 1] = '\0';
}

SettingsFileRead ReadCandidate(const char* path, SettingsIniParser& parser, SettingsOrigin* origin,
                               SettingsFileFault* why) {
    NoteSearched(origin, path);
    const SettingsFileRead read = ReadSettingsFile(path, parser, why);
    if (read != SettingsFileRead::Missing && origin != nullptr) {
        (void)std::snprintf(origin->file, sizeof origin->file, "%s", path);
    }
    return read;
}

}  // namespace

SettingsFileRead ReadSearchedSettingsFile(SettingsIniParser& parser, SettingsOrigin* origin,
                                          SettingsFileFault* why) {
    if (origin != nullptr) {
        // Clearing the first byte is enough to empty the list, as NoteSearched closes it again
        // after each path it adds.
        origin->file[0] = '\0';
        origin->searched[0] = '\0';
    }
    char path[kSettingsPathCapacity];
    // Where the module's settings file would be is not known (its path
    // cannot be read or is too long), so neither are its values.
    if (!ModuleSettingsPath(path, sizeof path)) {
        if (why != nullptr) *why = SettingsFileFault::NoFolder;
        return SettingsFileRead::Refused;
    }
    const SettingsFileRead read = ReadCandidate(path, parser, origin, why);
    if (read != SettingsFileRead::Missing) return read;
#ifndef _WIN32
    const char* system = g_systemFileOverride.load();
    return ReadCandidate(system != nullptr ? system : kSystemSettingsFile, parser, origin, why);
#else
    return SettingsFileRead::Missing;
#endif
}

void SetSettingsFolderOverride(const char* folder) { g_settingsFolderOverride.store(folder); }

void SetSystemSettingsFileOverride(const char* path) { g_systemFileOverride.store(path); }

}  // namespace tov
