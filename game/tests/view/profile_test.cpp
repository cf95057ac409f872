// The profile's fixed answers, asked from four threads at once while the
// screen state and the settings change under them.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "guest/cpu.h"
#include "view_fixture.h"

namespace {

using ProfileTest = ViewTest;

// Every entry once; the count of answers that were not the fixed one.
int wrong_answers() {
    // Local to the call, so threads asking at once each keep their own count and the caller adds
    // it to a shared total.
    int wrong = 0;
    auto expect = [&](bool ok) { wrong += ok ? 0 : 1; };
    expect(embr_view_bottom_apart() == 0);
    expect(embr_view_bottom_cut() == 0);
    expect(embr_view_bottom_hold() == 0);
    for (int layer = 0; layer < 5; layer++) {
        const u8* pixels = reinterpret_cast<const u8*>(0x1);
        u32 width = 7, height = 9;
        expect(embr_view_extra_layer(layer, &pixels, &width, &height) == 0);
        expect(pixels == reinterpret_cast<const u8*>(0x1) && width == 7 && height == 9);
    }
    embr_view_target_note();
    expect(embr_view_skip_touch_draw() == 0);
    expect(embr_input_pad_menu() == 0);
    embr_input_menu_move(1, -1);
    embr_input_menu_press(1);
    embr_input_menu_back();
    embr_view_key_t();
    expect(embr_view_wheel_input() == 0);
    i32 x = 11, y = 12;
    expect(embr_input_pad_first(0xFFFFFFFF, 0xFFFF, &x, &y) == 0);
    expect(x == 11 && y == 12);
    expect(embr_input_circle_as_dpad() == 0);
    expect(embr_overlay_key_flag(0xeafc8b52) == 0);
    expect(embr_overlay_keep_whole(0xdc38d7a7) == 0);
    f32 box[4] = {1, 2, 3, 4};
    u32 signature = 5;
    expect(embr_overlay_extra_draw(box, &signature) == 0);
    expect(box[0] == 1 && box[3] == 4 && signature == 5);
    for (u32 v : {0u, 0x12345678u, 0xFFFFFFFFu}) expect(embr_fill_value(v) == v);
    embr_hooks_frame(12.5);
    embr_hooks_after_load();
    CpuContext ctx{};
    ctx.r[0] = 0x1234;
    ctx.r[15] = 0x100000;
    expect(embr_hooks_trap(&ctx) == -1);
    expect(ctx.r[0] == 0x1234 && ctx.r[15] == 0x100000);
    return wrong;
}

TEST_F(ProfileTest, EveryEntryGivesItsFixedAnswerOnEveryThreadInEveryStateWithAnySettings) {
    const std::vector<std::vector<u32>> states = {
        {}, {embr_key_play}, {0x7a9729cc}, {0x11111111}, {0x41fec81d}, {0x823d81bf}, {embr_key_dim},
    };
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, rounds{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; i++)
        askers.emplace_back([&] {
            while (!stop.load()) {
                wrong += wrong_answers();
                rounds++;
            }
        });
    // The fixed seed repeats the same run of settings each time; only the thread timing varies.
    std::mt19937 random(81);
    for (int i = 0; i < 400; i++) {
        const std::vector<u32>& keys = states[size_t(i) % states.size()];
        // With seven key sets, i / 7 counts whole passes over them: steps 0 to 6 go undimmed and 7
        // to 13 dimmed, so each set is met both ways.
        embr_state_set_frame_keys(keys.data(), int(keys.size()), (i / 7) % 2 == 1);
        apply_settings([&](EMBR::Settings& s) {
            s.widescreen = random() & 1;
            s.ultrawide = random() & 1;
            s.aspect_4_3 = random() & 1;
            s.camera_zoom = 0.5f + f32(random() % 100) / 100.0f;
            s.invincible = random() & 1;
        });
        // True on one step in fifty. The last step, 399, is one of them, so the mode is still on
        // after the loop and is put back at the end of the test.
        embr_3ds_mode = (i % 50) == 49;
        f32 view[4], touch[4];
        testing::internal::CaptureStderr();
        embr_view_frame(nullptr, 1.0 + i / 60.0, 0, 1920, 1080, view, touch);
        testing::internal::GetCapturedStderr();
        wrong += wrong_answers();
    }
    // Each asker answered while the state changed.
    for (int i = 0; rounds.load() < 40 && i < 10000; i++) std::this_thread::yield();
    // Must come before the joins: the askers loop until they see it, and they use this test's
    // locals by reference.
    stop = true;
    for (std::thread& t : askers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // The wait above gives up after 10000 yields rather than hang on a slow machine, so only 4
    // rounds in total are demanded, not the 40 it hopes for.
    EXPECT_GE(rounds.load(), 4);
    embr_3ds_mode = false;
}

}  // namespace
