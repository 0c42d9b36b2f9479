// Identifiers of the DLL's resources, shared by the resource script and the
// code that loads them.
#pragma once

// The message shown when Windows Sockets cannot be started at load.
#define TOV_IDS_SOCKET_INIT_FAILED 101
