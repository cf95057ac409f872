// The small system services: cfg (the console's settings), hid (pad and
// touch screen), ir, nfc and err:f.
#pragma once
#include "platform/types.h"

struct GuestThread;
struct KernelObject;

// cfg:u, cfg:s and cfg:i.
void cfg_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
// hid:USER and hid:SPVR.
void hid_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
void ir_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
void nfc_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
void errf_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
