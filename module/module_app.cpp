#include "module/module_app.h"
// (to be written)
