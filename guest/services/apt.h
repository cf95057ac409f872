// APT: the applet manager, and the library applets the game starts through it.
//
// The software keyboard is the overlay's name box: starting it opens the box
// (overlay_prompt_name), and the box's answer comes back through
// apt_swkbd_finish as the keyboard's reply parameter. The Mii selector
// answers at once with a built-in Mii; every other library applet closes at
// once with no data. Its switch is listed in service.h.
#pragma once
#include <cstddef>

#include "platform/types.h"

struct GuestThread;
struct KernelObject;

constexpr u32 apt_parameter_bytes = 1024;

// The applet manager's state, as the save state keeps it (little-endian).
struct AptState {
    u32 lock_handle;         // the APT lock (a mutex), made on the first GetLockHandle
    u32 notification_event;  // made by Initialize
    u32 parameter_event;     // made by Initialize; signaled whenever a parameter is queued
    u32 pending;             // 1 while a parameter waits to be received
    u32 signal;              // 1 wake-up, 3 response, 0xA wake-up by exit
    u32 sender;              // the applet the parameter comes from
    u32 size;                // the parameter's size in bytes
    u32 handle;              // a handle sent with the parameter, or 0
    u8 data[apt_parameter_bytes];
};
static_assert(sizeof(AptState) == 1056, "the save state holds the record as it lies");
static_assert(offsetof(AptState, data) == 32, "eight words, then the parameter's bytes");

constexpr u32 apt_applet_keyboard = 0x401;
constexpr u32 apt_applet_mii_selector = 0x402;
constexpr u32 apt_library_first = 0x401;
constexpr u32 apt_library_last = 0x409;
// Where the memory block that library applets share with the game lies.
constexpr u32 apt_applet_block_address = 0x1B400000;
constexpr u32 apt_applet_block_limit = 0x200000;
constexpr u32 apt_mii_reply_bytes = 132;

// The handler of APT:U, APT:A and APT:S.
void apt_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);

// The name box closed (the overlay's action pump, on the main thread): the
// text in UTF-8, ok nonzero for OK and 0 for Cancel. Queues the keyboard's
// reply; does nothing while no keyboard is open.
void apt_swkbd_finish(const char* text, int ok);

// The state under the APT lock, copied out and put back whole (the SERV
// section of the save state).
AptState apt_state_get();
void apt_state_put(const AptState& state);
// Tests: the state as at the start (no events, lock, parameter, keyboard or
// applet block).
void apt_reset_for_test();
