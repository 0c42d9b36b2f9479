#include "session/debug_output.h"
// (to be written)
