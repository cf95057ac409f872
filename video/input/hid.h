// The HID shared-memory writer: once per frame-loop pass everything the
// input path holds becomes one pad word, one Circle Pad position and one
// touch point, appended to the hid service's pad and touch rings, and the
// pad event is signalled.
#pragma once
#include <cstdint>

struct KernelObject;

// The handheld's pad word.
enum PadWord : uint32_t {
    pad_a = 0x1,
    pad_b = 0x2,
    pad_select = 0x4,
    pad_start = 0x8,
    pad_right = 0x10,
    pad_left = 0x20,
    pad_up = 0x40,
    pad_down = 0x80,
    pad_r = 0x100,
    pad_l = 0x200,
    pad_x = 0x400,
    pad_y = 0x800,
    pad_gear = 0x2000,  // the port's own bit: the game view takes it out before the game sees the word
    pad_zl = 0x4000,
    pad_zr = 0x8000,
    pad_touch = 0x100000,
    pad_circle_right = 0x10000000,
    pad_circle_left = 0x20000000,
    pad_circle_up = 0x40000000,
    pad_circle_down = 0x80000000,
};

// The shared block's layout (offsets from its guest address).
namespace hid_layout {
constexpr uint32_t pad_reset_tick = 0x00, pad_reset_tick_before = 0x08, pad_index = 0x10;
constexpr uint32_t pad_current = 0x1C, pad_current_x = 0x20, pad_current_y = 0x22;
constexpr uint32_t pad_entries = 0x28, pad_entry_bytes = 16;
constexpr uint32_t touch_reset_tick = 0xA8, touch_reset_tick_before = 0xB0, touch_index = 0xB8;
constexpr uint32_t touch_raw = 0xC0;
constexpr uint32_t touch_entries = 0xC8, touch_entry_bytes = 8;
constexpr uint32_t written_end = 0x108;  // the pad and touch sections
constexpr uint32_t ring_entries = 8;
}  // namespace hid_layout
static_assert(hid_layout::pad_entries + hid_layout::ring_entries * hid_layout::pad_entry_bytes ==
                  hid_layout::touch_reset_tick,
              "the pad entries end where the touch section begins");
static_assert(hid_layout::touch_entries + hid_layout::ring_entries * hid_layout::touch_entry_bytes ==
                  hid_layout::written_end,
              "the touch entries end the written part");

// The Circle Pad's full radius, and a stick's full deflection in SDL units.
constexpr int32_t hid_circle_radius = 156;
constexpr int32_t hid_stick_full = 32768;

// The block (a shared-memory object; its address is 0 until the game maps
// it) and the event to signal after each pass; either may be null. Replaces
// any earlier pair (the hid service, and again after a state load).
void input_set_hid_memory(KernelObject* shared_memory, KernelObject* event);

// One pass: builds the pad word, Circle Pad and touch point, writes the rings
// and signals the event after the input lock is released. Nothing happens
// until a block is registered and mapped (address 0x1000 or above).
void input_frame();

// The analog Circle Pad for a stick position (SDL units, y positive up) with
// the dead zone in percent: rescaled past the dead zone, capped at full
// deflection, rounded to the nearest (ties to even).
void input_circle_from_stick(int32_t x, int32_t y, int deadzone_percent, int32_t* cx, int32_t* cy);

// What the pass asks the game view, registered at start-up; called under the
// input lock. An empty call answers as a view that never shows the touch
// screen's picture: touch mode 0, nothing held back, and a touch-from-pad
// step that only takes its own bits (Gear, ZL, ZR) out of the word.
struct InputViewCalls {
    int (*touch_mode)();  // 0 no touch screen in the view, 1 in it, 2 the map pulled up
    int (*held_back)();   // 1 while the game's controls are held back
    // May take bits out of the word (always Gear, ZL and ZR); 1 when it
    // makes a touch at (x, y).
    int (*touch_from_pad)(uint32_t* word, int32_t* x, int32_t* y);
};
void input_set_view_calls(const InputViewCalls& calls);

// The kernel's clock and event signal, which tests replace (null: the
// kernel's own).
struct InputKernelCalls {
    uint64_t (*system_tick)();
    void (*signal_event)(KernelObject* event);
};
void input_set_kernel_calls(const InputKernelCalls& calls);

// The pass's remembered pad word and registration back to the start (tests).
void input_hid_reset_for_test();
