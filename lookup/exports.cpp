#include "DllTovFtpCtrl.h"
// (to be written)
