// The small system services: cfg (the console's settings), hid (pad and
// touch screen), ir, nfc and err:f.
#pragma once
#include <cstddef>

#include "platform/types.h"

struct GuestThread;
struct KernelObject;

// The handles hid, ir and nfc hand out (each made once, kept for the run).
constexpr u32 services_hid_handles = 6;  // the shared memory and five events
constexpr u32 services_ir_handles = 3;
constexpr u32 services_nfc_handles = 2;
constexpr u32 services_hid_memory_bytes = 0x2B0;
// The unknown cfg blocks that are logged once each.
constexpr size_t services_cfg_unknown_limit = 64;

// cfg:u, cfg:s and cfg:i.
void cfg_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
// hid:USER and hid:SPVR.
void hid_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
void ir_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
void nfc_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
void errf_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
