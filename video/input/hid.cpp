/*
 * Turns the held input into the records the game reads from shared memory. A pass of input_frame
 * takes the input lock, mixes keys, pads, sticks and touch into one state, lets the registered
 * view calls change it, then fills the next pad and touch ring entries and publishes their indexes
 * last. last_word carries the pad word from pass to pass, so presses and releases come out as
 * differences. The event is copied under the lock and signalled once the lock is released.
 */
#include "video/input/hid.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel_objects.h"
#include "video/input/controls.h"
#include "video/input/state.h"
#include "video/input/test_drivers.h"

namespace {

// Guarded by the input lock.
KernelObject* hid_memory = nullptr;
KernelObject* hid_event = nullptr;
// The word the previous pass wrote; presses and releases are worked out against it.
uint32_t last_word = 0;

InputViewCalls view_calls;
InputKernelCalls kernel_calls;

// Below this the block is not mapped yet (the null page).
constexpr uint32_t lowest_block_address = 0x1000;
// A Circle Pad position past this counts as a direction.
constexpr int32_t circle_direction_threshold = 40;

int view_touch_mode() {
    return view_calls.touch_mode ? view_calls.touch_mode() : 0;
}

int view_held_back() {
    return view_calls.held_back ? view_calls.held_back() : 0;
}

// With no call registered, only the Gear, ZL and ZR bits (0xE000 together) leave the word, and x
// and y are not written.
int view_touch_from_pad(uint32_t* word, int32_t* x, int32_t* y) {
    if (view_calls.touch_from_pad) return view_calls.touch_from_pad(word, x, y);
    *word &= ~uint32_t(pad_gear | pad_zl | pad_zr);
    return 0;
}

// memcpy needs no alignment of the address. The type of the value sets how many bytes are written,
// which is why callers cast to int16_t first.
template <typename T>
void put(uint8_t* block, uint32_t offset, T value) {
    std::memcpy(block + offset, &value, sizeof value);
}

template <typename T>
T get(const uint8_t* block, uint32_t offset) {
    T v;
    std::memcpy(&v, block + offset, sizeof v);
    return v;
}

// The index word goes last, so that a reader that follows it finds the
// entry complete.
void publish_index(uint8_t* block, uint32_t offset, uint32_t index) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(block + offset)).store(index, std::memory_order_release);
}

// The new index of a ring, with the reset ticks moved on when it wraps.
uint32_t next_index(uint8_t* block, uint32_t index_at, uint32_t tick_at, uint32_t tick_before_at, uint64_t tick) {
    // The mask works because the ring size is a power of two: 7 + 1 = 8, and 8 & 7 = 0. It also
    // keeps the entry inside the block whatever index was stored there.
    const uint32_t i = (get<uint32_t>(block, index_at) + 1) & (hid_layout::ring_entries - 1);
    // The old reset tick has to be saved before the new one overwrites it. In a zeroed block the
    // first pass fills entry 1, so the ticks are first set on the eighth pass.
    if (i == 0) {
        put(block, tick_before_at, get<uint64_t>(block, tick_at));
        put(block, tick_at, tick);
    }
    return i;
}

}  // namespace

// last_word is kept, so a button held across a change of block is not reported as a new press.
void input_set_hid_memory(KernelObject* shared_memory, KernelObject* event) {
    std::lock_guard<std::mutex> g(input_lock());
    hid_memory = shared_memory;
    hid_event = event;
}

void input_set_view_calls(const InputViewCalls& calls) {
    view_calls = calls;
}

void input_set_kernel_calls(const InputKernelCalls& calls) {
    kernel_calls = calls;
}

// Scales along the stick's own direction, so the angle stays. With a 25% dead zone d is 8192; x =
// 20480, y = 0 is halfway from there to 32768 and gives cx = 78.
void input_circle_from_stick(int32_t x, int32_t y, int deadzone_percent, int32_t* cx, int32_t* cy) {
    const double fx = x, fy = y, full = hid_stick_full;
    const double m = std::sqrt(fx * fx + fy * fy);
    const double d = deadzone_percent * full / 100.0;
    *cx = *cy = 0;
    // The m > 0 test keeps a centred stick with no dead zone from dividing by zero; the outputs
    // are already 0.
    if (!(m > d && m > 0)) return;
    double s = ((m - d) / (full - d)) / m * full;
    // A corner can be longer than full deflection: (32768, 32768) with no dead zone is cut to the
    // circle and gives 110 on both axes.
    if (m * s > full) s = full / m;
    // The default rounding mode rounds to the nearest, ties to even.
    *cx = int32_t(std::nearbyint(fx * s * hid_circle_radius / full));
    *cy = int32_t(std::nearbyint(fy * s * hid_circle_radius / full));
}

void input_frame() {
    KernelObject* event = nullptr;
    {
        std::lock_guard<std::mutex> g(input_lock());
        if (!hid_memory) return;
        // Read once, so that the range check and the lookup use the same address.
        const uint32_t address = __atomic_load_n(&hid_memory->address, __ATOMIC_RELAXED);
        uint8_t* block = address >= lowest_block_address ? guest_mem_range(address, hid_layout::written_end) : nullptr;
        // Leaving here also keeps last_word and signals nothing.
        if (!block) return;
        const InputState& s = input_state_locked();

        // The Circle Pad: the left stick, unless a direction is held digitally.
        int32_t x = 0, y = 0;
        input_circle_from_stick(s.left_x, s.left_y, input_stick_deadzone(), &x, &y);
        auto held = [&s](int dir) { return s.key_dirs[dir] != 0 || s.pad_dirs[dir]; };
        // Opposite directions cancel and leave the stick in charge. Otherwise both axes are
        // replaced: up alone gives (0, 156) even with the stick pushed right.
        const int dx = int(held(3)) - int(held(2)), dy = int(held(0)) - int(held(1));
        if (dx != 0 || dy != 0) {
            x = hid_circle_radius * dx;
            y = hid_circle_radius * dy;
        }

        uint32_t word = s.key_buttons | s.pad_buttons;
        if (view_touch_mode() == 0) word |= s.rs_dpad_bits;
        // Zeroing the word rather than skipping the pass makes held buttons show up as released,
        // and as pressed again once the hold ends. Touch is not affected by it.
        if (view_held_back()) {
            word = 0;
            x = y = 0;
        } else {
            if (x > circle_direction_threshold) word |= pad_circle_right;
            if (x < -circle_direction_threshold) word |= pad_circle_left;
            if (y > circle_direction_threshold) word |= pad_circle_up;
            if (y < -circle_direction_threshold) word |= pad_circle_down;
        }

        int32_t test_x = 0, test_y = 0;
        // Asked on every pass that gets this far, even if the pad's touch wins below, so the
        // script's clock starts with the first one. The order of preference is pad, script, then
        // the real touch.
        const bool test_touch = input_test_touch(&test_x, &test_y);
        int32_t tx = 0, ty = 0;
        bool touched = view_touch_from_pad(&word, &tx, &ty) == 1;
        // Comes after the direction bits were derived, so only the analog position is zeroed here.
        if (view_touch_mode() == 2) x = y = 0;
        if (!touched && test_touch) {
            touched = true;
            tx = test_x;
            ty = test_y;
        }
        if (!touched && s.touch_down) {
            touched = true;
            tx = int32_t(s.touch_x);
            ty = int32_t(s.touch_y);
        }
        if (touched) word |= pad_touch;

        const uint64_t tick = kernel_calls.system_tick ? kernel_calls.system_tick() : kernel_system_tick();

        namespace L = hid_layout;
        const uint32_t i = next_index(block, L::pad_index, L::pad_reset_tick, L::pad_reset_tick_before, tick);
        const uint32_t entry = L::pad_entries + i * L::pad_entry_bytes;
        put(block, entry, word);
        // Pressed bits, then released bits: going from 0x3 to 0x5 gives 0x4 pressed and 0x2
        // released.
        put(block, entry + 4, word & ~last_word);
        put(block, entry + 8, last_word & ~word);
        put(block, entry + 12, int16_t(x));
        put(block, entry + 14, int16_t(y));
        put(block, L::pad_current, word);
        put(block, L::pad_current_x, int16_t(x));
        put(block, L::pad_current_y, int16_t(y));
        publish_index(block, L::pad_index, i);
        last_word = word;

        const uint32_t j = next_index(block, L::touch_index, L::touch_reset_tick, L::touch_reset_tick_before, tick);
        // Without a touch an entry is still appended, all zero with valid 0, so both rings advance
        // once a pass.
        const uint16_t px = touched ? uint16_t(tx) : 0, py = touched ? uint16_t(ty) : 0;
        const uint32_t valid = touched ? 1 : 0;
        const uint32_t touch_entry = L::touch_entries + j * L::touch_entry_bytes;
        put(block, touch_entry, px);
        put(block, touch_entry + 2, py);
        put(block, touch_entry + 4, valid);
        put(block, L::touch_raw, px);
        put(block, L::touch_raw + 2, py);
        put(block, L::touch_raw + 4, valid);
        publish_index(block, L::touch_index, j);
        event = hid_event;
    }
    // The kernel lock is taken here, never with the input lock held.
    if (event) {
        if (kernel_calls.signal_event)
            kernel_calls.signal_event(event);
        else
            kernel_signal_event(event);
    }
}

// The registered view and kernel calls stay in place.
void input_hid_reset_for_test() {
    std::lock_guard<std::mutex> g(input_lock());
    hid_memory = hid_event = nullptr;
    last_word = 0;
}
