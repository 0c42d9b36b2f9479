#include "session/socket_layer.h"
// (to be written)
