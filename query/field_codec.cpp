#include "query/field_codec.h"
// (to be written)
