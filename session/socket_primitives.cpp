#include "session/socket_primitives.h"
// (to be written)
