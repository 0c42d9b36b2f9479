// Paths of files that sit beside a loaded module.
#pragma once

#include <windows.h>

namespace host {

// The path of the file `name` in the folder of `module` (null: this program),
// into path (capacity bytes); false when the module's path cannot be read
// or the result would not fit.
bool SiblingPath(HMODULE module, const char* name, char* path, DWORD capacity);

}  // namespace host
