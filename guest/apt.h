// APT: the applet manager, and the library applets the game starts through it.
#pragma once
#include "platform/types.h"

struct GuestThread;
struct KernelObject;

// The handler of APT:U, APT:A and APT:S.
void apt_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
