#include "query/base64.h"
// (to be written)
