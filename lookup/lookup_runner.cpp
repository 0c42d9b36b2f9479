#include "lookup/lookup_runner.h"
// (to be written)
