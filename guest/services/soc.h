// soc:U: the game's sockets.
#pragma once
#include "platform/types.h"

struct GuestThread;
struct KernelObject;

void soc_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
// Closes the connections the service accepted (after a state load, which
// leaves their peers behind).
void soc_close_all();
