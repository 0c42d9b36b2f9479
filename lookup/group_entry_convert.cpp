#include "lookup/group_entry_convert.h"
// (to be written)
