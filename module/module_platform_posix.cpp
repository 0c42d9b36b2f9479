// POSIX sockets need no start-up, so the module's load step always succeeds
// and its failure message is never shown.
#include <cstdio>

#include "module/module_app.h"

namespace tov {

bool StartSocketsLayer() { return true; }

void StopSocketsLayer() {}

// No message box here: the text goes to standard error.
void ShowSocketInitFailure() { (void)std::fprintf(stderr, "%s\n", kSocketInitFailedText); }

}  // namespace tov
