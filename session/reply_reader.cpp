#include "session/reply_reader.h"
// (to be written)
