#include "lookup/login_settings.h"
// (to be written)
