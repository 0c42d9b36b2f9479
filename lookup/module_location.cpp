// Where the module that holds this library lives: the settings file sits
// beside it. The folder is found once, when the module is loaded (by a
// static object whose construction the loader runs before the module is
// used), and made absolute then: a module loaded by a relative path would
// otherwise be looked for against whatever folder is current at each call.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lookup/login_settings.h"

#ifdef _WIN32
#include <windows.h>

#include "lookup/wide_path.h"
#else
#include <dlfcn.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <link.h>
#endif
#endif

namespace tov {
namespace {

// Cuts path after its last separator, leaving the folder; "." for a bare name.
bool CutToFolder(char* path, size_t capacity) {
    char* separator = std::strrchr(path, '/');
#ifdef _WIN32
    char* backslash = std::strrchr(path, '\\');
    if (backslash != nullptr && (separator == nullptr || backslash > separator)) {
        separator = backslash;
    }
#endif
    if (separator == nullptr) {
        if (capacity < 2) return false;
        std::memcpy(path, ".", 2);
        return true;
    }
    if (separator == path) {
        separator[1] = '\0';  // the root folder
    } else {
        *separator = '\0';
    }
    return true;
}

#ifndef _WIN32
bool CopyPath(const char* source, char* folder, size_t capacity) {
    const size_t length = std::strlen(source);
    if (length + 1 > capacity) return false;
    std::memcpy(folder, source, length + 1);
    return true;
}

bool ReadExecutablePath(char* folder, size_t capacity) {
    if (capacity < 2) return false;
    const ssize_t length = readlink("/proc/self/exe", folder, capacity - 1);
    if (length <= 0 || static_cast<size_t>(length) >= capacity - 1) return false;
    folder[length] = '\0';
    return true;
}
#endif

// Room for the folder, as for the settings file's whole path.
constexpr size_t kModuleFolderCapacity = 4096;

#ifdef _WIN32

// The module's path is read with the wide-character functions and kept as
// UTF-8, so a folder named in any script is found (the ANSI functions turn
// what the code page lacks into '?'). In UTF-8 a '\\' byte is always a
// separator, never part of a character, so the folder is cut correctly.
// The loader always records a module's full path.
bool FindModuleFolder(char* folder, size_t capacity) {
    if (capacity == 0 || capacity > 0x7fffffff) return false;
    HMODULE module = nullptr;
    const DWORD flags =
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (!GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&FindModuleFolder), &module)) {
        return false;
    }
    wchar_t path[kWidePathCapacity];
    const DWORD length = GetModuleFileNameW(module, path, static_cast<DWORD>(kWidePathCapacity));
    // A path that does not fit comes back cut, with the full capacity as length.
    if (length == 0 || length >= kWidePathCapacity) return false;
    return WidePathToUtf8(path, length, folder, capacity) && CutToFolder(folder, capacity);
}

#else

// A relative folder (a module loaded by "./mod/lib.so", or found through a
// relative LD_LIBRARY_PATH) made absolute against the current folder of
// the moment of loading, which is the one the loader used.
bool MakeAbsolute(char* folder, size_t capacity) {
    if (folder[0] == '/') return true;
    char resolved[PATH_MAX];
    if (realpath(folder, resolved) == nullptr) return false;
    return CopyPath(resolved, folder, capacity);
}

bool FindModuleFolder(char* folder, size_t capacity) {
    Dl_info info{};
    const char* path = nullptr;
    bool mainProgram = false;
#ifdef __GLIBC__
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&FindModuleFolder), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) != 0) {
        path = info.dli_fname;
        // The main program's map has an empty name; dladdr then reports argv[0].
        mainProgram = map != nullptr && map->l_name != nullptr && map->l_name[0] == '\0';
    }
#else
    if (dladdr(reinterpret_cast<void*>(&FindModuleFolder), &info) != 0) path = info.dli_fname;
#endif
    // argv[0] may be relative to a folder the process has left; the kernel's
    // link to the executable is not.
    const bool usable = path != nullptr && std::strchr(path, '/') != nullptr && !mainProgram;
    if (usable ? !CopyPath(path, folder, capacity) : !ReadExecutablePath(folder, capacity)) {
        return false;
    }
    return CutToFolder(folder, capacity) && MakeAbsolute(folder, capacity);
}

#endif

// The folder, found while the module loads.
struct LoadedModuleFolder {
    char path[kModuleFolderCapacity] = {};
    bool known = false;

    LoadedModuleFolder() { known = FindModuleFolder(path, sizeof path); }
};

const LoadedModuleFolder g_moduleFolder;

}  // namespace

bool GetModuleFolder(char* folder, size_t capacity) {
    if (!g_moduleFolder.known) return false;
    const size_t length = std::strlen(g_moduleFolder.path);
    if (length + 1 > capacity) return false;
    std::memcpy(folder, g_moduleFolder.path, length + 1);
    return true;
}

}  // namespace tov
