// What the game view's tests share: the view as at the start with the
// default settings in the mirror, a fake steady clock, the game's memory
// with nothing mapped, and small helpers to set the frame keys, map and
// write guest words and run frames.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/settings.h"
#include "game/extras.h"
#include "game/view.h"
#include "game/view/area.h"
#include "game/view/frame.h"
#include "game/view/state.h"
#include "guest/cpu/guest_mem.h"
#include "guest/gamefile/dump.h"
#include "guest/kernel/kernel_objects.h"
#include "overlay/overlay.h"

inline f64 fake_now = 100.0;

inline void set_keys(std::initializer_list<u32> keys, bool dimmed = false) {
    const std::vector<u32> k(keys);
    embr_state_set_frame_keys(k.data(), int(k.size()), dimmed);
}

// The settings as the overlay would apply them: the defaults with changes.
template <typename F>
void apply_settings(F change) {
    EMBR::Settings s = EMBR::settings_defaults();
    change(s);
    EMBR::ApplySettings(s);
}

// A mapped region of the game's memory (as the kernel records the game's
// own), its bytes zero.
inline void map_guest(u32 address, u32 size) {
    kernel_memory_add_region(address, size, 3, 5);
    std::memset(guest_mem_range(address, size), 0, size);
}

inline void put_guest32(u32 address, u32 value) {
    std::memcpy(guest_mem_range(address, 4), &value, 4);
}

inline void put_guest8(u32 address, u8 value) {
    *guest_mem_range(address, 1) = value;
}

// The scene record at record with the game's pointer to it.
inline void put_scene(u8 kind, i32 scene_less_one, u32 record = 0x08100000) {
    const u32 pointer_at = 0x709DF8;
    map_guest(pointer_at & ~0xFFFu, 0x1000);
    map_guest(record, 0x1000);
    put_guest32(pointer_at, record);
    put_guest8(record + 24, kind);
    put_guest32(record + 28, u32(scene_less_one));
}

// The lines of a log that begin with the prefix.
inline std::string lines_of(const std::string& log, const std::string& prefix) {
    std::string out;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end + 1;
        if (log.compare(at, prefix.size(), prefix) == 0) out += log.substr(at, end - at);
        at = end;
    }
    return out;
}

class ViewTest : public testing::Test {
protected:
    std::string err;
    void SetUp() override {
        ASSERT_EQ(guest_mem_reserve(), 0);
        kernel_memory_set_regions(nullptr, 0);
        dump_region = 0;
        embr_3ds_mode = false;
        EMBR::ApplySettings(EMBR::settings_defaults());
        embr_view_reset_for_test();
        fake_now = 100.0;
        embr_view_set_clock([] { return fake_now; });
    }
    void TearDown() override {
        embr_3ds_mode = false;
        EMBR::ApplySettings(EMBR::settings_defaults());
        kernel_memory_set_regions(nullptr, 0);
        dump_region = 0;
        embr_view_reset_for_test();
    }
    // One presented frame of a width x height window at time, with what it
    // logged in err; the view's rectangle.
    ViewRect frame(f64 time, f32 width = 1920, f32 height = 1080) {
        f32 view[4] = {-1, -1, -1, -1}, touch[4] = {7, 7, 7, 7};
        testing::internal::CaptureStderr();
        embr_view_frame(nullptr, time, 0, width, height, view, touch);
        err = testing::internal::GetCapturedStderr();
        for (f32 t : touch) EXPECT_EQ(t, 0.0f) << "the rest of the presenter's record is cleared";
        return ViewRect{view[0], view[1], view[2], view[3]};
    }
};
