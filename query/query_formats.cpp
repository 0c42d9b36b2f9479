#include "query/query_formats.h"
// (to be written)
