#include "query/peer_formats.h"
// (to be written)
