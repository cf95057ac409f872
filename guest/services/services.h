// The small system services: cfg (the console's settings), hid (pad and
// touch screen), ir, nfc and err:f.
#pragma once
#include <cstddef>

#include "platform/types.h"

struct GuestThread;
struct KernelObject;
struct StateBuffer;
struct StateReader;

// The handles hid, ir and nfc hand out (each made once, kept for the run).
constexpr u32 services_hid_handles = 6;  // the shared memory and five events
constexpr u32 services_ir_handles = 3;
constexpr u32 services_nfc_handles = 2;
constexpr u32 services_hid_memory_bytes = 0x2B0;
// The unknown cfg blocks that are logged once each.
constexpr size_t services_cfg_unknown_limit = 64;
// The save state's SERV section: the APT state, then the hid, ir and nfc handles.
constexpr u32 services_state_bytes = 1100;

// cfg:u, cfg:s and cfg:i.
void cfg_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
// hid:USER and hid:SPVR.
void hid_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
void ir_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
void nfc_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
void errf_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);

// The SERV section of the save state, written and read while the guest is
// paused or parked. The load runs after the kernel's section, whose handles
// it names: it hands the hid memory to the input path again and closes the
// socket service's accepted connections. A short section leaves the rest zero.
void services_state_save(StateBuffer* out);
void services_state_load(StateReader* in);

// Tests, with no guest thread left (after the kernel's reset) and no DSP
// frame running: every service as at the start (the handles they made, the
// APT state, the sockets, the DSP, the host calls, the switches read again,
// the lines said once). False, with a line, when one cannot start over.
bool services_reset_for_test();
