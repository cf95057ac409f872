// The view's questions on the threads that ask them: the GX thread writes
// the frame keys while the presenter, the draws and the hooks ask; the file
// service's thread notes stage files under the RomFS log's own lock while
// the main thread makes the presence texts; the GX thread collects the
// touch screen's frame and places its picture and the HUD while the main
// thread's input pass maps the mouse and the pad through the same placement.
// Run under ThreadSanitizer (TDW_TSAN) these show any unguarded access.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "game/view/hud.h"
#include "game/view/input.h"
#include "game/view/touch.h"
#include "gpu/view/pica_view.h"
#include "view_fixture.h"

namespace {

using ThreadsTest = ViewTest;

TEST_F(ThreadsTest, KeysWrittenOnOneThreadWhileThreeOthersAskEveryQuestion) {
    const std::vector<std::vector<u32>> frames = {
        {embr_key_play, 0x6a178bc3},
        {0x7a9729cc},
        {0x0d887fcb, 0xbb842864},
        {0x41fec81d, 0xe23c07a2},
        {0x823d81bf, embr_key_dim},
        {embr_key_file_select, 0xfe093e56, 0x66759ec7, 0xec450e20},
        {},
    };
    std::atomic<bool> stop{false};
    std::atomic<u64> asked{0};
    std::atomic<int> impossible{0};
    auto ask = [&] {
        while (!stop.load()) {
            const EmbrScreenState s = embr_state_classify();
            if (s < embr_state_elsewhere || s > embr_state_minigame) impossible++;
            if (embr_overlay_dimmed() > 1 || embr_state_file_list() > 1 || embr_state_menu_side() > 2 ||
                embr_state_menu_hidden() > 1 || embr_state_map_special() > 1 || embr_view_world_shown() > 1)
                impossible++;
            const f64 fade = embr_touch_fade();
            if (fade < 0 || fade > 1) impossible++;
            const FrameKeys k = embr_state_keys();
            if (k.count < 0 || k.count > embr_frame_key_limit) impossible++;
            const u32 dim[] = {embr_key_dim};
            embr_state_has_keys(dim, 1);
            asked++;
        }
    };
    std::thread askers[3] = {std::thread(ask), std::thread(ask), std::thread(ask)};
    std::thread writer([&] {
        for (int i = 0; i < 20000; i++) {
            const std::vector<u32>& k = frames[size_t(i) % frames.size()];
            embr_state_set_frame_keys(k.data(), int(k.size()), i % 3 == 0);
        }
    });
    writer.join();
    for (int i = 0; asked.load() < 300 && i < 1000000; i++) std::this_thread::yield();
    stop = true;
    for (std::thread& t : askers) t.join();
    EXPECT_EQ(impossible.load(), 0);
    EXPECT_GE(asked.load(), 300u);
}

TEST_F(ThreadsTest, AreaNotesUnderAnotherLockWhileThePresenceTextsAreMade) {
    put_scene(0, 26);
    std::mutex table_lock;  // the RomFS read log's, held around each note
    std::atomic<bool> stop{false};
    std::atomic<int> made{0}, odd{0};
    testing::internal::CaptureStderr();
    std::thread presence([&] {
        while (!stop.load()) {
            char details[64], state[64];
            embr_presence_texts(details, sizeof details, state, sizeof state);
            const std::string d = details;
            if (d != "On the title screen" && d != "Choosing a file" && d != "Exploring Dawnmere") odd++;
            made++;
        }
    });
    std::thread files([&] {
        for (int i = 0; i < 2000; i++) {
            std::lock_guard<std::mutex> hold(table_lock);
            embr_area_note_file(i % 2 ? "World/Byaml/FieldLight_17_stage.byaml" : "World/Byaml/Demo1_stage.byaml");
        }
    });
    // The main thread's state line moves the phase meanwhile.
    f64 t = 1.0;
    for (int i = 0; i < 400; i++) {
        set_keys({i % 40 < 20 ? 0x11111111u : 0x7a9729ccu});
        embr_state_line_step(embr_state_classify(), t += 0.05);
        embr_opening_cutscene();
    }
    files.join();
    for (int i = 0; made.load() < 100 && i < 1000000; i++) std::this_thread::yield();
    stop = true;
    presence.join();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(odd.load(), 0);
    EXPECT_NE(log.find("[state] area: FieldLight_17 (Dawnmere)\n"), std::string::npos);
    EXPECT_NE(log.find("[state] area: Demo1 (a cutscene)\n"), std::string::npos);
}

TEST_F(ThreadsTest, TheTouchFrameAndHudPlacedOnTheGxThreadWhileTheInputPassMapsThroughThem) {
    embr_touch_reset_for_test();
    embr_input_reset_for_test();
    embr_hud_reset_for_test();
    apply_settings([](EMBR::Settings& s) { s.panel_scale = 1.0f; });
    ASSERT_EQ(frame(1.0).width, 1920);
    std::atomic<bool> stop{false};
    std::atomic<int> impossible{0};
    std::atomic<u64> mapped{0}, touched{0};
    // The GX thread: the frames' keys (play, the title, a split menu), each
    // touch frame's elements, the picture's placement and element rules and
    // the HUD's pieces.
    std::thread gx([&] {
        const std::vector<std::vector<u32>> frames = {{embr_key_play}, {0x7a9729cc}, {0xa9d6226e}, {embr_key_play}};
        for (int i = 0; i < 3000; i++) {
            const std::vector<u32>& k = frames[size_t(i) % frames.size()];
            embr_state_set_frame_keys(k.data(), int(k.size()), false);
            embr_overlay_set_shown(i % 5 != 0);
            embr_overlay_frame_begin();
            embr_overlay_note_element(0x7a9729cc, 100, 220, 150, 170 + f32(i % 7));
            embr_overlay_note_element(0x967a08bb, 0, 60, 210, 240);
            if (i % 2) embr_overlay_note_element(0xa4258a8b, 100, 180, 210, 240);
            embr_overlay_note_alpha(0x7a9729cc, 0.5f);
            embr_overlay_frame_end();
            TouchPlacement p;
            embr_touch_place(&p);
            if (!(p.scale_x > 0 && p.scale_y > 0)) impossible++;
            f32 dv = 0;
            embr_overlay_skip(0x967a08bb, 0, 60, 210, 240);
            embr_overlay_element_offset(0x967a08bb, 0, 60, 210, 240, &dv);
            f32 marker[8] = {};
            embr_overlay_touch_marker(marker);
            embr_wide_frame_reset(0);
            const HudPiece piece{0.6f, 0.8f, 0.6f, 0.9f, 0.7f, 0.75f, 1,       1, 0.75f, 0.7f, 0x12340001,
                                 16,   16,   0,    4,    0,    1,     0.9375f, 1, 1,     false};
            f32 sx, sy, ox, oy;
            if (embr_hud_place_piece(piece, &sx, &sy, &ox, &oy) == 1 && !(sx > 0 && sy > 0)) impossible++;
            const f32 box[4] = {0.2f, 0.5f, -0.9f, -0.6f};
            f32 x = 0, y = 0;
            embr_hud_place_item(1, box, 0.3f, 0.3f, &x, &y);
        }
    });
    // The main thread's input passes and window events meanwhile.
    embr_input_set_sticks([](i32* lx, i32* ly, i32* rx, i32* ry) {
        *lx = *ly = 0;
        *rx = 16384;
        *ry = -16384;
    });
    std::thread input([&] {
        for (int i = 0; !stop.load(); i++) {
            i32 x = -1, y = -1;
            if (embr_touch_from_window(f32(i * 13 % 1920), f32(i * 7 % 1080), 0, 0, &x, &y)) {
                touched++;
                if (x < 0 || x >= 320 || y < 0 || y >= 240) impossible++;
            }
            u32 word = (i % 8 < 4 ? 0x4000u : 0) | (i % 16 == 0 ? 0x8000u : 0) | (i % 11 == 0 ? 0x2000u : 0);
            x = y = -1;
            if (embr_input_touch_from_pad(&word, &x, &y) && (x < 0 || x >= 320 || y < 0 || y >= 240)) impossible++;
            if (word & 0xE000) impossible++;
            if (embr_input_touch_mode() > 2 || embr_touch_mouse_allowed() > 1 || embr_hud_on_top() > 1) impossible++;
            if (i % 64 == 0) embr_input_release_touch();
            mapped++;
        }
    });
    gx.join();
    for (int i = 0; mapped.load() < 300 && i < 1000000; i++) std::this_thread::yield();
    stop = true;
    input.join();
    EXPECT_EQ(impossible.load(), 0);
    EXPECT_GE(mapped.load(), 300u);
    EXPECT_GT(touched.load(), 0u) << "the mouse mapped through the picture's placement";
    embr_input_reset_for_test();
}

}  // namespace
