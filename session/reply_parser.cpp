#include "session/reply_parser.h"
// (to be written)
