#include "session/ftp_ctrl.h"
// (to be written)
