// The view's questions on the threads that ask them: the GX thread writes
// the frame keys while the presenter, the draws and the hooks ask; the file
// service's thread notes stage files under the RomFS log's own lock while
// the main thread makes the presence texts. Run under ThreadSanitizer
// (TDW_TSAN) these show any unguarded access.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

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

}  // namespace
