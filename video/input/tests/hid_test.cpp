// The HID writer against a shared block in guest memory: the Circle Pad's
// rescale, the pad word, touch priority, the two rings and their offsets,
// and the event signalled only once the input lock is free.
#include "video/input/hid.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel_objects.h"
#include "video/input/controls.h"
#include "video/input/state.h"

namespace {

constexpr u32 block_address = 0x10002000;

u64 fake_tick = 0;
int signals = 0;
bool lock_free_at_signal = false;
bool lock_held_at_tick = false;

// Whether another thread could take the input lock now.
bool lock_free_elsewhere() {
    bool free = false;
    std::thread t([&free] {
        if (input_lock().try_lock()) {
            free = true;
            input_lock().unlock();
        }
    });
    t.join();
    return free;
}

// What the game view answers in a test.
int touch_mode = 0;
int held_back = 0;
int pad_touch_made = 0;
i32 pad_touch_x = 0, pad_touch_y = 0;

class HidWriter : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(guest_mem_reserve(), 0); }
    void SetUp() override {
        guest_mem_reset_for_test();
        input_bindings_reset();
        input_state_reset_for_test();
        input_hid_reset_for_test();
        input_set_view_calls({});
        fake_tick = 1000;
        signals = 0;
        lock_free_at_signal = lock_held_at_tick = false;
        touch_mode = held_back = pad_touch_made = 0;
        input_set_kernel_calls({[] {
                                    lock_held_at_tick = !lock_free_elsewhere();
                                    return fake_tick;
                                },
                                [](KernelObject*) {
                                    lock_free_at_signal = lock_free_elsewhere();
                                    ++signals;
                                }});
        block = kernel_object_new(kernel_kind_shmem);
        block->address = block_address;
        block->size = 0x2B0;
        event = kernel_event_new(kernel_reset_one_shot);
        input_set_hid_memory(block, event);
    }
    void TearDown() override {
        input_set_kernel_calls({});
        input_set_view_calls({});
        input_hid_reset_for_test();
        input_state_reset_for_test();
    }
    template <typename T>
    T at(u32 offset) const {
        T v;
        std::memcpy(&v, guest_mem_base + block_address + offset, sizeof v);
        return v;
    }
    u32 word() const { return at<u32>(hid_layout::pad_current); }
    i16 circle_x() const { return at<i16>(hid_layout::pad_current_x); }
    i16 circle_y() const { return at<i16>(hid_layout::pad_current_y); }
    KernelObject* block = nullptr;
    KernelObject* event = nullptr;
};

// Analog sticks through the dead zone (5 %), into the pad word.
TEST_F(HidWriter, CirclePadFromTheLeftStick) {
    struct Case {
        i32 x, y;
        i16 cx, cy;
        u32 bits;
    } cases[] = {
        {32767, 0, 156, 0, pad_circle_right},
        {32767, 32767, 110, 110, pad_circle_right | pad_circle_up},
        {16384, 0, 74, 0, pad_circle_right},
        {8000, 0, 32, 0, 0},                    // 32 is no direction
        {0, -32768, 0, -156, pad_circle_down},  // y positive up
        {-20000, 0, -92, 0, pad_circle_left},
        {1638, 0, 0, 0, 0},  // inside the dead zone
        {0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        input_set_left_stick(c.x, c.y);
        input_frame();
        EXPECT_EQ(circle_x(), c.cx) << c.x << "," << c.y;
        EXPECT_EQ(circle_y(), c.cy) << c.x << "," << c.y;
        EXPECT_EQ(word(), c.bits) << c.x << "," << c.y;
    }
}

// The rescale on its own: a wider dead zone, exactly at the dead zone, and
// halves rounded to even.
TEST(HidCirclePad, RescaleAndRounding) {
    struct Case {
        i32 x, y;
        int deadzone;
        i32 cx, cy;
    } cases[] = {
        {3276, 0, 10, 0, 0},     // below 3276.8: inside
        {16384, 0, 0, 78, 0},    // 78 exactly
        {4096, 0, 0, 20, 0},     // 19.5 to 20
        {12288, 0, 0, 58, 0},    // 58.5 to 58
        {0, -12288, 0, 0, -58},  // -58.5 to -58
        {-32768, -32768, 0, -110, -110},
        {32767, 0, 30, 156, 0},
        {32767, 0, 0, 156, 0},
    };
    for (const Case& c : cases) {
        i32 x = -1, y = -1;
        input_circle_from_stick(c.x, c.y, c.deadzone, &x, &y);
        EXPECT_EQ(x, c.cx) << c.x << "," << c.y << " dead zone " << c.deadzone;
        EXPECT_EQ(y, c.cy) << c.x << "," << c.y << " dead zone " << c.deadzone;
    }
}

// A held direction key overrides the stick in both axes; left and right
// together cancel and give the stick back.
TEST_F(HidWriter, DigitalDirectionsOverrideTheStick) {
    input_set_left_stick(0, 20000);
    input_key('d', true);  // circle_right
    input_frame();
    EXPECT_EQ(circle_x(), 156);
    EXPECT_EQ(circle_y(), 0);
    EXPECT_EQ(word(), u32(pad_circle_right));
    input_key(SDLK_UP, true);  // the arrow: up as well, the diagonal not scaled down
    input_frame();
    EXPECT_EQ(circle_x(), 156);
    EXPECT_EQ(circle_y(), 156);
    input_key(SDLK_UP, false);
    input_key('a', true);  // left and right: dx 0, so the stick's value
    input_frame();
    EXPECT_EQ(circle_x(), 0);
    EXPECT_EQ(circle_y(), 92);
    EXPECT_EQ(word(), u32(pad_circle_up));
}

// Buttons from keys and pads, the right stick's D-pad only in touch mode 0,
// held back, and pressed / released against the last pass.
TEST_F(HidWriter, PadWordPressedAndReleased) {
    input_key('f', true);        // a
    input_pad_button(10, true);  // RB: r
    input_set_right_stick(0, 20000);
    input_frame();
    const u32 e1 = hid_layout::pad_entries + 1 * hid_layout::pad_entry_bytes;
    EXPECT_EQ(word(), u32(pad_a | pad_r | pad_up));
    EXPECT_EQ(at<u32>(e1), word());
    EXPECT_EQ(at<u32>(e1 + 4), word());  // all pressed
    EXPECT_EQ(at<u32>(e1 + 8), 0u);
    touch_mode = 1;
    input_set_view_calls({[] { return touch_mode; }, [] { return held_back; }, nullptr});
    input_key('f', false);
    input_frame();
    const u32 e2 = hid_layout::pad_entries + 2 * hid_layout::pad_entry_bytes;
    EXPECT_EQ(at<u32>(e2), u32(pad_r));
    EXPECT_EQ(at<u32>(e2 + 4), 0u);
    EXPECT_EQ(at<u32>(e2 + 8), u32(pad_a | pad_up));
    held_back = 1;
    input_set_left_stick(32767, 0);
    input_frame();
    EXPECT_EQ(word(), 0u);
    EXPECT_EQ(circle_x(), 0);
    const u32 e3 = hid_layout::pad_entries + 3 * hid_layout::pad_entry_bytes;
    EXPECT_EQ(at<u32>(e3 + 8), u32(pad_r));
}

// A state load registers the block again; the word of the last pass lasts
// for the whole run, so a button held across the load is not pressed again
// in the first pass after it, and its release is still seen.
TEST_F(HidWriter, TheLastWordOutlivesARegistrationAgain) {
    input_key('f', true);  // a
    input_frame();
    const u32 e1 = hid_layout::pad_entries + 1 * hid_layout::pad_entry_bytes;
    EXPECT_EQ(at<u32>(e1 + 4), u32(pad_a));
    // The loaded state's block: another one, zeroed.
    constexpr u32 loaded_address = block_address + 0x1000;
    KernelObject* loaded = kernel_object_new(kernel_kind_shmem);
    loaded->address = loaded_address;
    loaded->size = 0x2B0;
    input_set_hid_memory(loaded, event);
    input_frame();
    auto in_loaded = [&](u32 offset) {
        u32 v;
        std::memcpy(&v, guest_mem_base + loaded_address + offset, 4);
        return v;
    };
    EXPECT_EQ(in_loaded(hid_layout::pad_index), 1u);
    EXPECT_EQ(in_loaded(e1), u32(pad_a));
    EXPECT_EQ(in_loaded(e1 + 4), 0u) << "held across the load: not pressed again";
    EXPECT_EQ(in_loaded(e1 + 8), 0u);
    input_key('f', false);
    input_frame();
    const u32 e2 = hid_layout::pad_entries + 2 * hid_layout::pad_entry_bytes;
    EXPECT_EQ(in_loaded(e2), 0u);
    EXPECT_EQ(in_loaded(e2 + 8), u32(pad_a)) << "released after the load";
    // The same block registered again: the same.
    input_key('f', true);
    input_frame();
    input_set_hid_memory(loaded, event);
    input_frame();
    const u32 e4 = hid_layout::pad_entries + 4 * hid_layout::pad_entry_bytes;
    EXPECT_EQ(in_loaded(e4), u32(pad_a));
    EXPECT_EQ(in_loaded(e4 + 4), 0u);
}

// The port's own bits never reach the game, even without a game view.
TEST_F(HidWriter, GearZlZrTakenOut) {
    input_key('n', true);  // gear
    input_key('m', true);  // zl
    input_key('c', true);  // zr
    input_key('f', true);
    input_frame();
    EXPECT_EQ(word(), u32(pad_a));
}

// The touch: the touch-from-pad step's point before the mouse's; touch
// mode 2 holds the Circle Pad back but keeps its direction bits.
TEST_F(HidWriter, TouchPriorityAndMapMode) {
    input_set_touch(true, 100, 50);
    input_frame();
    EXPECT_EQ(word(), u32(pad_touch));
    EXPECT_EQ(at<u16>(hid_layout::touch_raw), 100);
    EXPECT_EQ(at<u16>(hid_layout::touch_raw + 2), 50);
    EXPECT_EQ(at<u32>(hid_layout::touch_raw + 4), 1u);
    const u32 t1 = hid_layout::touch_entries + 1 * hid_layout::touch_entry_bytes;
    EXPECT_EQ(at<u16>(t1), 100);
    EXPECT_EQ(at<u16>(t1 + 2), 50);
    EXPECT_EQ(at<u32>(t1 + 4), 1u);

    pad_touch_made = 1;
    pad_touch_x = 300;
    pad_touch_y = 200;
    touch_mode = 2;
    input_set_view_calls({[] { return touch_mode; }, [] { return 0; },
                          [](u32* w, i32* x, i32* y) {
                              *w &= ~u32(pad_gear | pad_zl | pad_zr);
                              *x = pad_touch_x;
                              *y = pad_touch_y;
                              return pad_touch_made;
                          }});
    input_set_left_stick(0, 32767);
    input_frame();
    EXPECT_EQ(at<u16>(hid_layout::touch_raw), 300);
    EXPECT_EQ(at<u16>(hid_layout::touch_raw + 2), 200);
    EXPECT_EQ(circle_x(), 0);
    EXPECT_EQ(circle_y(), 0);
    EXPECT_EQ(word(), u32(pad_circle_up | pad_touch));

    pad_touch_made = 0;
    input_set_touch(false, 0, 0);
    input_frame();
    EXPECT_EQ(at<u32>(hid_layout::touch_raw), 0u);
    EXPECT_EQ(at<u32>(hid_layout::touch_raw + 4), 0u);
    const u32 t3 = hid_layout::touch_entries + 3 * hid_layout::touch_entry_bytes;
    EXPECT_EQ(at<u32>(t3 + 4), 0u);
    EXPECT_EQ(word() & pad_touch, 0u);
}

// Eight passes from a fresh block: indices 1..7, then 0 with the reset tick
// (the old one moved to the word after it), for both rings.
TEST_F(HidWriter, RingIndicesAndResetTicks) {
    for (int pass = 1; pass <= 8; ++pass) {
        fake_tick = 5000 + pass;
        input_frame();
        EXPECT_EQ(at<u32>(hid_layout::pad_index), u32(pass & 7)) << pass;
        EXPECT_EQ(at<u32>(hid_layout::touch_index), u32(pass & 7)) << pass;
        const u64 reset = pass < 8 ? 0 : 5008;
        EXPECT_EQ(at<u64>(hid_layout::pad_reset_tick), reset) << pass;
        EXPECT_EQ(at<u64>(hid_layout::touch_reset_tick), reset) << pass;
    }
    EXPECT_EQ(at<u64>(hid_layout::pad_reset_tick_before), 0u);
    for (int pass = 9; pass <= 16; ++pass) {
        fake_tick = 9000 + pass;
        input_frame();
    }
    EXPECT_EQ(at<u64>(hid_layout::pad_reset_tick), 9016u);
    EXPECT_EQ(at<u64>(hid_layout::pad_reset_tick_before), 5008u);
    EXPECT_EQ(at<u64>(hid_layout::touch_reset_tick_before), 5008u);
    // The reserved words and everything past the touch section stay zero.
    EXPECT_EQ(at<u64>(0x14), 0u);
    EXPECT_EQ(at<u32>(0x24), 0u);
    EXPECT_EQ(at<u32>(0xBC), 0u);
    for (u32 o = hid_layout::written_end; o < 0x2B0; o += 4) EXPECT_EQ(at<u32>(o), 0u) << o;
}

// The entries and the current words at their offsets (a pad entry of the
// index, then the current word and position).
TEST_F(HidWriter, EntryOffsets) {
    input_key('e', true);  // r
    input_set_left_stick(-32767, 0);
    for (int i = 0; i < 3; ++i) input_frame();
    const u32 e3 = 0x28 + 3 * 16;
    EXPECT_EQ(at<u32>(e3), u32(pad_r | pad_circle_left));
    EXPECT_EQ(at<i16>(e3 + 12), -156);
    EXPECT_EQ(at<i16>(e3 + 14), 0);
    EXPECT_EQ(at<u32>(0x1C), u32(pad_r | pad_circle_left));
    EXPECT_EQ(at<i16>(0x20), -156);
    input_set_touch(true, 319, 239);
    input_frame();
    EXPECT_EQ(at<u32>(0xB8), 4u);
    EXPECT_EQ(at<u16>(0xC8 + 4 * 8), 319);
    EXPECT_EQ(at<u16>(0xC8 + 4 * 8 + 2), 239);
    EXPECT_EQ(at<u32>(0xC8 + 4 * 8 + 4), 1u);
}

// The tick is read under the input lock, the event signalled after it.
TEST_F(HidWriter, EventAfterTheInputLock) {
    input_frame();
    EXPECT_EQ(signals, 1);
    EXPECT_TRUE(lock_held_at_tick);
    EXPECT_TRUE(lock_free_at_signal);
    input_set_hid_memory(block, nullptr);  // no event: written, nothing signalled
    input_frame();
    EXPECT_EQ(signals, 1);
    EXPECT_EQ(at<u32>(hid_layout::pad_index), 2u);
}

// Nothing registered, or the block not mapped yet (or past the top of the
// space): no write and no event.
TEST_F(HidWriter, UnregisteredOrUnmappedSkipsThePass) {
    input_set_hid_memory(nullptr, event);
    input_key('f', true);
    input_frame();
    EXPECT_EQ(signals, 0);
    EXPECT_EQ(at<u32>(hid_layout::pad_index), 0u);
    for (u32 address : {0u, 0xFFFu, 0xFFFFFF00u}) {
        block->address = address;
        input_set_hid_memory(block, event);
        input_frame();
        EXPECT_EQ(signals, 0) << address;
    }
    block->address = 0x1000;
    input_frame();
    EXPECT_EQ(signals, 1);
    u32 w;
    std::memcpy(&w, guest_mem_base + 0x1000 + hid_layout::pad_current, 4);
    EXPECT_EQ(w, u32(pad_a));
}

// The kernel's own tick an hour into the run, where ns x the tick rate
// would long have passed 64 bits: the eighth pass's reset tick.
TEST_F(HidWriter, KernelTickAfterAnHour) {
    static std::atomic<u64> now{0};
    static const KernelClock clock{[] { return now.load(); }, [](u64) { return true; }, [](u32) {}, [] {}};
    now = 0;
    kernel_set_clock(&clock);
    input_set_kernel_calls({nullptr, [](KernelObject*) {}});
    now = 3600ull * 1000000000ull;
    for (int i = 0; i < 8; ++i) input_frame();
    EXPECT_EQ(at<u64>(hid_layout::pad_reset_tick), 3600ull * kernel_tick_rate);
    kernel_set_clock(nullptr);
}

// The writer and the setters from other threads at once: the lock keeps
// every pass whole (run under ThreadSanitizer too).
TEST_F(HidWriter, SettersFromOtherThreads) {
    input_set_kernel_calls({[] { return u64(1); }, [](KernelObject*) { ++signals; }});
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) input_key('f', i & 1);
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) input_set_left_stick((i & 1) ? 32767 : 0, 0);
    });
    for (int pass = 0; pass < 2000; ++pass) input_frame();
    stop = true;
    for (auto& t : threads) t.join();
    const u32 w = word();
    EXPECT_EQ(w & ~u32(pad_a | pad_circle_right), 0u);
    EXPECT_EQ(signals, 2000);
}

}  // namespace
