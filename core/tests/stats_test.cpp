// The frame statistics on counters of the test's own: the block's lines in
// order and in their formats, the load line and what it names the game
// short of, the dip cadence (also above 60 Hz), the hang check, the timed
// test switches and the guest words of VXN_PEEK. The ticks come every 2 s of
// a made-up clock; each test runs in a process of its own (ctest), so the
// switches are set before the first tick reads them.
#include "core/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/calls.h"
#include "core/frame.h"
#include "core/run.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gx.h"
#include "gpu/pica/pica_list.h"
#include "gpu/soft/sw_clip.h"
#include "gpu/soft/sw_raster.h"
#include "gpu/view/pica_cp.h"
#include "guest/kernel/kernel_diag.h"
#include "platform/system.h"
#include "render_gl/pica_gl.h"
#include "render_vk/pica_vk.h"
#include "video/video.h"

namespace {

// What the fake calls answer, and what they were asked.
struct Fake {
    std::vector<std::string> calls;
    u32 glitches = 0;
    bool thread_known = false;
    KernelFrameThread thread{};
    f64 cpu_s = -1;
    int threads = 8;
    bool opengl = false;
    bool vram = false;
    bool memory = false;
    bool texpack = false;
    u32 dumped = 0;
    int starting = 0;
    u32 peek_limit = 0xFFFFFFFF;  // words at or above it are outside guest memory
    u32 peeks = 0;
};
Fake g;

// The counters the tests set, back to 0 (the tests also run in one process).
void zero_counters() {
    GspFrameStats& f = gsp_frame_stats;
    f.frames = 0;
    for (GspFrameClass& c : f.classes) {
        c.count = 0;
        for (auto& sum : c.sums) sum = 0;
    }
    f.hitch_work_over = f.hitch_gx_over = 0;
    f.gap_max_ms = 0;
    f.over10 = f.over20 = f.over50 = 0;
    VideoStats& v = video_stats;
    v.presented = v.acquire_failures = v.present_failures = v.kept_submissions = v.own_work_count = 0;
    v.last_error = 0;
    for (std::atomic<f64>* sum : {&v.fence_wait_s, &v.image_wait_s, &v.present_s, &v.queue_wait_s, &v.gap_min_s,
                                  &v.gap_max_s, &v.own_work_ms, &v.own_work_max_ms})
        *sum = 0;
    PicaVkStats& k = pica_vk_stats;
    for (std::atomic<u64>* c : {&k.draws, &k.batches, &k.target_uploads, &k.texture_uploads, &k.passes,
                                &k.passes_without_depth, &k.gpu_us, &k.gpu_us_with_depth, &k.gpu_us_without_depth,
                                &k.fence_wait_us, &k.vertices, &k.indices, &k.hashed_bytes, &k.hashed_unneeded_bytes})
        *c = 0;
    k.vs_compiled = k.vs_failed = 0;
    PicaGlCounts& o = pica_gl_counts;
    for (std::atomic<u64>* c :
         {&o.batches, &o.target_uploads, &o.passes, &o.texture_uploads, &o.draws, &o.vertices, &o.indices, &o.gpu_us})
        *c = 0;
    pica_touch_left_out = 0;
    for (u32& n : native_fi_asked) n = 0;
    sw_clip_stats.offered = sw_clip_stats.produced = 0;
    for (auto& r : sw_clip_stats.rejected) r = 0;
    sw_raster_stats.covered = sw_raster_stats.zfail = sw_raster_stats.afail = sw_raster_stats.written = 0;
    native_frame_passes = 0;
    for (const char* name : {"VXN_STATS_EVERY", "VXN_HANG_AT", "VXN_QUICK_LOAD_AT", "VXN_QUICK_SAVE_AT",
                             "VXN_QUICK_SAVES", "VXN_TEST_CRASH", "VXN_PEEK"})
        plat::env_unset(name);
}

void said(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    g.calls.push_back(text);
}

StatsOps fake_ops() {
    StatsOps o{};
    o.activity = [](const char*) {};
    o.discord_update = [] {};
    o.audio_glitches = [] { return g.glitches; };
    o.audio_report = [] { said("(audio report)"); };
    o.gx_stats_print = [] { said("(gx stats)"); };
    o.fi_perf_summary = [](u32 a, u32 b, u32 c, u32 d) {
        std::fprintf(stderr, "(fi summary %u %u %u %u)\n", a, b, c, d);
    };
    o.hitch_detail = [] { said("(hitch detail)"); };
    o.vblank_hold_text = [](char* buffer, size_t size) { std::snprintf(buffer, size, "held text"); };
    o.lock_waits_report = [](bool missed, u32 frames, const char* extra) {
        std::fprintf(stderr, "(lock waits %d %u %s)\n", int(missed), frames, extra);
    };
    o.frame_thread = [](KernelFrameThread* out) {
        *out = g.thread;
        return g.thread_known;
    };
    o.kernel_hang_dump = [] { said("(kernel hang dump)"); };
    o.gsp_hang_dump = [] { said("(gsp hang dump)"); };
    o.video_uses_opengl = [] { return g.opengl; };
    o.video_vk_vram = [](u64* use, u64* budget, u64* size) {
        *use = u64(256) << 20, *budget = u64(1024) << 20, *size = u64(2048) << 20;
        return g.vram;
    };
    o.screen_info = [](ScreenInfo* top, ScreenInfo* bottom) {
        *top = ScreenInfo{0x18000000, 240 * 3, 1, 1, 0};
        *bottom = ScreenInfo{0x18100000, 240 * 2, 3, 1, 0};
        return true;
    };
    o.texpack_active = [] { return g.texpack; };
    o.texpack_stats = [](u32* in_packs, u32* decoded, u32* unreadable) {
        *in_packs = 7, *decoded = 5, *unreadable = 1;
    };
    o.texpack_dumped_count = [] { return g.dumped; };
    o.pipelines_built = [] { return 9; };
    o.peek = [](u32 address, u32* word) {
        if (address >= g.peek_limit) return false;
        g.peeks++;
        *word = address ^ 0xA0000000;
        return true;
    };
    o.process_cpu_seconds = [] { return g.cpu_s; };
    o.memory = [](StatsMemory* out) {
        *out = StatsMemory{u64(100) << 20,  u64(50) << 20,   u64(4000) << 20,
                           u64(8000) << 20, u64(9000) << 20, u64(12000) << 20};
        return g.memory;
    };
    o.processor_count = [] { return g.threads; };
    o.hw_starting = [] { return g.starting; };
    o.quick_load = [] { said("(quick load)"); };
    o.quick_save = [] { said("(quick save)"); };
    o.test_clock_start = [] { said("(test clock start)"); };
    o.crash = [] { said("(crash)"); };
    return o;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool starts(const std::string& line, const std::string& text) {
    return line.rfind(text, 0) == 0;
}

// The lines beginning with text.
std::vector<std::string> with(const std::vector<std::string>& lines, const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (starts(l, text)) out.push_back(l);
    return out;
}

class Stats : public ::testing::Test {
protected:
    void SetUp() override {
        g = Fake{};
        native_fps = 60;
        zero_counters();
        native_stats_test_reset();
        ops = fake_ops();
        native_stats_set_ops(&ops);
        native_stats_start(0);
    }
    void TearDown() override { native_stats_set_ops(nullptr); }
    // One tick at now with the game frame counter at frames: what it printed.
    std::vector<std::string> tick(f64 now, u32 frames) {
        gsp_frame_stats.frames = frames;
        ::testing::internal::CaptureStderr();
        native_stats_tick(now);
        return lines_of(::testing::internal::GetCapturedStderr());
    }
    // Ticks every 2 s up to until, the game making per_tick frames a tick:
    // the moments at which a block began.
    std::vector<f64> block_times(f64 until, u32 per_tick) {
        std::vector<f64> out;
        u32 frames = 0;
        for (f64 t = 2; t <= until; t += 2) {
            frames += per_tick;
            if (!with(tick(t, frames), "native: frames=").empty()) out.push_back(t);
        }
        return out;
    }
    StatsOps ops{};
};

// Every row that has something to tell, in order, each in its format; the
// second block (the first has no load line) with the figures of its period.
TEST_F(Stats, TheBlockHasItsRowsInOrder) {
    plat::env_set("VXN_STATS_EVERY", "2");
    plat::env_set("VXN_PEEK", "1000,3");
    g.thread_known = true;
    g.thread.slot = 0;
    g.thread.cpu_clock_works = true;
    g.cpu_s = 10;
    g.texpack = g.vram = g.memory = true;
    native_frame_passes = 120;
    video_stats.presented = 120;
    const std::vector<std::string> first = tick(2, 120);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0],
              "native: frames=120 gpu-lists=0 draws=0 presented=120 acquire-fail=0 present-fail=0 last-err=0 "
              "game-fps=60.0 frame-max=0.0ms over10=0 over20=0 over50=0 (the last 2 s)");
    EXPECT_TRUE(with(first, "native: load:").empty()) << "the first block has no load line";

    // The next 2 s.
    native_frame_passes = 240;
    video_stats.presented = 240;
    video_stats.last_error = -3;
    gsp_frame_stats.gap_max_ms = 18.5;
    gsp_frame_stats.over10 = 3;
    g.thread.blocked_ns += 1'400'000'000;  // idle 1.4 of the 2 s
    gx_stats.busy_ns += 240'000'000;
    pica_vk_stats.gpu_us += 360'000;
    g.cpu_s += 3;
    pica_touch_left_out += 6;
    native_fi_asked[0] = 10, native_fi_asked[1] = 1, native_fi_asked[2] = 2, native_fi_asked[3] = 3;
    const f64 made[gsp_frame_sum_count] = {500, 100, 200, 300, 50, 400, 150, 123, 9, 9, 9, 12, 34};
    const f64 missed[gsp_frame_sum_count] = {400, 20, 60, 100, 10, 300, 40, 50, 9, 9, 9, 2, 4};
    gsp_frame_stats.classes[0].count = 100;
    gsp_frame_stats.classes[1].count = 20;
    for (int i = 0; i < gsp_frame_sum_count; i++) {
        gsp_frame_stats.classes[0].sums[i] = made[i];
        gsp_frame_stats.classes[1].sums[i] = missed[i];
    }
    gsp_frame_stats.hitch_work_over = 7;
    gsp_frame_stats.hitch_gx_over = 2;
    pica_list_ns += 240'000'000;
    gx_times.drawing += 120'000'000;
    gx_times.textures += 60'000'000;
    gx_times.submitting += 24'000'000;
    gx_times.hashing += 12'000'000;
    gx_times.write_backs += 36'000'000;
    gx_times.gpu_waits += 6'000'000;
    gsp_vblank_stats.ticks += 120;
    gsp_vblank_stats.held_ticks += 3;
    video_stats.fence_wait_s = 0.24;
    video_stats.image_wait_s = 0.12;
    video_stats.present_s = 0.06;
    video_stats.queue_wait_s = 0.012;
    video_stats.kept_submissions = 36;
    video_stats.gap_min_s = 0.0125;
    video_stats.gap_max_s = 0.02;
    video_stats.own_work_ms = 60;
    video_stats.own_work_count = 120;
    video_stats.own_work_max_ms = 1.25;
    g.dumped = 4;
    for (int i = 0; i < 7; i++) sw_clip_stats.rejected[i] = u64(i + 1);
    sw_clip_stats.offered = 100;
    sw_clip_stats.produced = 90;
    sw_raster_stats.covered = 1000;
    sw_raster_stats.zfail = 10;
    sw_raster_stats.afail = 20;
    sw_raster_stats.written = 970;
    pica_vk_stats.draws = 11, pica_vk_stats.batches = 12, pica_vk_stats.target_uploads = 13;
    pica_vk_stats.texture_uploads = 14, pica_vk_stats.vs_compiled = 15, pica_vk_stats.vs_failed = 16;
    pica_vk_stats.passes = 17, pica_vk_stats.passes_without_depth = 18;
    pica_vk_stats.gpu_us_with_depth = 200'000, pica_vk_stats.gpu_us_without_depth = 100'000;
    pica_vk_stats.fence_wait_us = 5'000, pica_vk_stats.vertices = 1000, pica_vk_stats.indices = 2000;
    pica_vk_stats.hashed_bytes = u64(3) << 20, pica_vk_stats.hashed_unneeded_bytes = u64(1) << 20;

    const std::vector<std::string> expected = {
        "native: frames=240 gpu-lists=0 draws=0 presented=240 acquire-fail=0 present-fail=0 last-err=-3 game-fps=60.0 "
        "frame-max=18.5ms over10=3 over20=0 over50=0 (the last 2 s)",
        "native: load: 60.0 of 60 FPS (16.7 ms a frame, longest 18.5); per frame: the game's thread at work 5.0 ms, GX "
        "commands 2.0 ms, GPU drawing 3.0 ms; processor 1.5 of 8 threads busy",
        "native: behind: the game left its touch screen out of 6 of 120 frames",
        "(fi summary 10 1 2 3)",
        "native: frames that missed their VBlank: 20 of 120 (the game's thread at work longer than a frame in 7, the "
        "GX commands in 2); per frame, those / the others: the game's thread at work 20.0 / 5.0 ms (on the processor "
        "15.0 / 4.0, the game's code 2.50 / 1.23 million cycles, waiting for its turn 1.0 / 1.0, for the kernel's "
        "lock 0.10 / 0.12, for the GSP's lock 0.20 / 0.34, in svcs 2.0 / 1.5, its GX commands and its waits for the "
        "GX thread 3.0 / 2.0), GX commands 5.0 / 3.0 ms, the VBlank late 0.5 / 0.5 ms",
        "(hitch detail)",
        "(lock waits 1 120 held text)",
        "native: GX per frame: command lists 2.00 ms (drawing 1.00, of it textures 0.50; submitting 0.20), hashing "
        "0.10, write-backs 0.30, waits for the GPU 0.05; VBlanks held back for the GX thread: 3 of 120",
        "native: presenting waits per frame: last frame's fence 2.00 ms, next image 1.00 ms, present 0.50 ms; the GX "
        "thread's wait for the queue 0.10 ms (its submissions kept while the queue was in use: 0.3); 120 pictures in "
        "2.0 s, 12.5 to 20.0 ms apart; the GPU on each picture's own work (scaling, HUD, menus, HDR) 0.50 ms, longest "
        "1.25",
        "(audio report)",
        "(gx stats)",
        "embr: texture pack: 5 loaded of 7, 1 unreadable",
        "embr: 4 textures dumped",
        "peek 00001000: a0001000 a0001004 a0001008",
        "native: clipped by plane x<w 1 x>-w 2 y<w 3 y>-w 4 z<0 5 z>-w 6 w>0 7",
        "native: sw tris=100 drawn=90 px covered=1000 zfail=10 afail=20 written=970 | top 18000000 fmt1 bottom "
        "18100000 fmt3",
        "native: vk draws=11 batches=12 target-uploads=13 tex-uploads=14 vs-compiled=15 vs-failed=16 passes=17 (18 "
        "without depth) gpu-ms=360 (passes with depth 200, without 100) fence-wait-ms=5 verts=1000 idx=2000 "
        "pipelines=9 hashed-mb=3 (not needed 1)",
        "native: memory: this program 100 MB committed, 50 MB in RAM; the computer 4000 of 8000 MB of RAM available, "
        "9000 of 12000 MB of its commit limit",
        "native: graphics memory: this program 256 MB of the GPU's 2048 MB (the driver's budget for it 1024 MB)",
    };
    EXPECT_EQ(tick(4, 240), expected);

    // What the block takes back to 0, and the snapshots it keeps.
    for (u32 n : native_fi_asked) EXPECT_EQ(n, 0u);
    EXPECT_EQ(video_stats.fence_wait_s.load(), 0.0);
    EXPECT_EQ(video_stats.own_work_count.load(), 0u);
    EXPECT_EQ(gsp_frame_stats.gap_max_ms.load(), 0.0);
    EXPECT_EQ(gsp_frame_stats.over10.load(), 0u);
    // A third block with nothing new leaves out the rows of changes.
    g.texpack = g.vram = g.memory = false;
    sw_clip_stats.offered = 0;
    native_frame_passes = 360;
    const std::vector<std::string> third = tick(6, 360);
    for (const char* gone :
         {"native: behind:", "native: frames that missed", "native: no frame missed", "native: presenting",
          "embr: ", "native: clipped", "native: sw tris", "native: memory", "native: graphics memory"})
        EXPECT_TRUE(with(third, gone).empty()) << gone;
    EXPECT_EQ(with(third, "native: GX per frame:"),
              std::vector<std::string>{"native: GX per frame: command lists 0.00 ms (drawing 0.00, of it textures "
                                       "0.00; submitting 0.00), hashing 0.00, write-backs 0.00, waits for the GPU "
                                       "0.00; VBlanks held back for the GX thread: 0 of 0"});
    EXPECT_EQ(with(third, "(lock waits"), std::vector<std::string>{"(lock waits 0 0 held text)"});
}

// Frames that all made their VBlank get the shorter line; an OpenGL video
// output no GX-per-frame line.
TEST_F(Stats, NoMissedFramesAndOpenGl) {
    plat::env_set("VXN_STATS_EVERY", "2");
    g.opengl = true;
    g.thread_known = true;
    g.thread.slot = 0;  // the thread's processor clock does not work: "?"
    tick(2, 120);
    gsp_frame_stats.classes[0].count += 120;
    const f64 made[gsp_frame_sum_count] = {600, 120, 240, 360, 60, 480, 180, 150, 0, 0, 0, 12, 24};
    for (int i = 0; i < gsp_frame_sum_count; i++) gsp_frame_stats.classes[0].sums[i] = made[i];
    const std::vector<std::string> out = tick(4, 240);
    EXPECT_EQ(with(out, "native: no frame missed"),
              std::vector<std::string>{
                  "native: no frame missed its VBlank (120); per frame: the game's thread at work 5.0 ms (on the "
                  "processor ?, the game's code 1.25 million cycles, waiting for its turn 1.0, for the kernel's lock "
                  "0.10, for the GSP's lock 0.20, in svcs 1.5, its GX commands and its waits for the GX thread 2.0), "
                  "GX commands 3.0 ms, the VBlank late 0.5 ms"});
    EXPECT_EQ(with(out, "(lock waits"), std::vector<std::string>{"(lock waits 0 120 held text)"});
    EXPECT_TRUE(with(out, "native: GX per frame").empty());
    EXPECT_TRUE(with(out, "(hitch detail)").empty());
}

// What the load line names the game short of: only below 95 % of its own
// rate, the first cause that holds, in order.
TEST_F(Stats, TheLoadLineNamesWhatTheGameIsShortOf) {
    struct Case {
        const char* name;
        int fps;
        u32 frames;  // in the 2 s
        f64 gpu_ms, gx_ms, idle_s, cpu_s;
        const char* ends;
    } cases[] = {
        {"steady", 60, 120, 15, 15, 0, 16, ""},
        {"just short: the graphics", 60, 112, 15, 0, 2, 0, "; likely short of: the graphics"},
        {"the GX thread", 60, 80, 10, 22, 2, 0, "; likely short of: one processor thread (GX commands)"},
        {"the game's work", 60, 80, 10, 10, 0.2, 0, "; likely short of: the processor (the game's own work)"},
        {"every thread", 60, 80, 10, 10, 2, 14, "; likely short of: the processor (every thread busy)"},
        {"nothing stands out", 60, 80, 10, 10, 2, 4, ""},
        // The game's own 60 frames a second at a 120 Hz display is its
        // full rate, however busy the GPU.
        {"120 Hz, the game at its rate", 120, 120, 16, 16, 0, 16, ""},
        {"120 Hz, the game short", 120, 80, 22, 0, 2, 0, "; likely short of: the graphics"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        plat::env_set("VXN_STATS_EVERY", "2");
        native_fps = c.fps;
        g.thread_known = true;
        g.cpu_s = 0;
        tick(2, 120);  // the first block: the snapshots
        pica_vk_stats.gpu_us += u64(c.gpu_ms * 1000 * c.frames);
        gx_stats.busy_ns += u64(c.gx_ms * 1e6 * c.frames);
        g.thread.blocked_ns += u64(c.idle_s * 1e9);
        g.cpu_s += c.cpu_s;
        const std::vector<std::string> load = with(tick(4, 120 + c.frames), "native: load:");
        plat::env_unset("VXN_STATS_EVERY");
        ASSERT_EQ(load.size(), 1u);
        const std::string& l = load[0];
        const std::string tail = "threads busy" + std::string(c.ends);
        EXPECT_EQ(l.substr(l.size() - std::min(l.size(), tail.size())), tail) << l;
    }
}

// The OpenGL renderer's counters are the renderers' shared ones: its draws,
// batches, uploads, passes, vertices, indices and GPU time are printed with
// the Vulkan renderer's, and its GPU time is the load line's GPU drawing.
TEST_F(Stats, TheOpenGLRenderersCountsArePrintedWithTheVulkanRenderers) {
    plat::env_set("VXN_STATS_EVERY", "2");
    tick(2, 120);  // the first block: the snapshots
    pica_vk_stats.draws = 1, pica_vk_stats.gpu_us = 60'000;
    PicaGlCounts& o = pica_gl_counts;
    o.draws = 20, o.batches = 3, o.target_uploads = 4, o.texture_uploads = 5, o.passes = 6;
    o.vertices = 70, o.indices = 80, o.gpu_us = 420'000;
    const std::vector<std::string> lines = tick(4, 240);
    plat::env_unset("VXN_STATS_EVERY");
    const std::vector<std::string> vk = with(lines, "native: vk draws=");
    ASSERT_EQ(vk.size(), 1u);
    EXPECT_EQ(vk[0].rfind("native: vk draws=21 batches=3 target-uploads=4 tex-uploads=5 vs-compiled=0 vs-failed=0 "
                          "passes=6 (0 without depth) gpu-ms=480 ",
                          0),
              0u)
        << vk[0];
    EXPECT_NE(vk[0].find(" verts=70 idx=80 "), std::string::npos) << vk[0];
    const std::vector<std::string> load = with(lines, "native: load:");
    ASSERT_EQ(load.size(), 1u);
    EXPECT_NE(load[0].find("GPU drawing 4.0 ms"), std::string::npos) << load[0];  // 480 ms over 120 frames
}

// Fewer than 2 game frames since the last block: no load line.
TEST_F(Stats, NoLoadLineWithoutTwoFrames) {
    plat::env_set("VXN_STATS_EVERY", "2");
    tick(2, 100);
    EXPECT_EQ(with(tick(4, 101), "native: load:").size(), 0u);
    EXPECT_EQ(with(tick(6, 103), "native: load:").size(), 1u);
}

// When blocks come: every 30 s for a steady game; for a run of dips five
// 2-s windows, then every 9.5 s or more; at 120 Hz the game's own 60 frames
// a second are no dip.
TEST_F(Stats, BlocksComeAtTheirCadence) {
    struct Case {
        const char* name;
        int fps;
        u32 per_tick;  // game frames in each 2 s
        std::vector<f64> at;
    } cases[] = {
        {"steady at 60", 60, 120, {30, 60}},      {"dips at 60", 60, 80, {2, 4, 6, 8, 10, 20, 30, 40, 50, 60}},
        {"just no dip at 60", 60, 108, {30, 60}}, {"steady at 120", 120, 120, {30, 60}},
        {"steady at 144", 144, 120, {30, 60}},    {"dips at 120", 120, 100, {2, 4, 6, 8, 10, 20, 30, 40, 50, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        native_fps = c.fps;
        EXPECT_EQ(block_times(60, c.per_tick), c.at);
    }
}

// A dip block says so on its first line; a glitch or a failed present makes
// the window a dip until the next block has taken the new count.
TEST_F(Stats, GlitchesAndFailuresAreDips) {
    std::vector<std::string> out;
    u32 frames = 0;
    auto next = [&](f64 t) { return tick(t, frames += 120); };
    next(2);
    next(4);
    g.glitches = 1;
    out = with(next(6), "native: frames=");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("(the last 6 s, a dip in its last 2 s)"), std::string::npos) << out[0];
    EXPECT_TRUE(with(next(8), "native: frames=").empty());
    video_stats.present_failures += 1;
    out = with(next(10), "native: frames=");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("present-fail=1"), std::string::npos);
    EXPECT_NE(out[0].find("(the last 4 s, a dip in its last 2 s)"), std::string::npos) << out[0];
    gsp_frame_stats.over50 = 1;
    out = with(next(12), "native: frames=");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("over50=1 (the last 2 s, a dip in its last 2 s)"), std::string::npos) << out[0];
}

// A game that stops making frames is reported at the third unchanged tick,
// once in the run; one that never made a frame is not.
TEST_F(Stats, TheHangCheck) {
    std::vector<std::string> hang;
    auto run = [&](f64 t, u32 frames) {
        for (const std::string& l : tick(t, frames))
            if (starts(l, "hang:") || starts(l, "(kernel") || starts(l, "(gsp"))
                hang.push_back(std::to_string(int(t)) + " " + l);
    };
    for (f64 t = 2; t <= 10; t += 2) run(t, 0);
    EXPECT_TRUE(hang.empty()) << "no frame ever made";
    run(12, 60);
    run(14, 60);
    run(16, 60);
    EXPECT_TRUE(hang.empty());
    run(18, 60);
    const std::vector<std::string> once = {"18 hang: no game frame for 6 s", "18 (kernel hang dump)",
                                           "18 (gsp hang dump)"};
    EXPECT_EQ(hang, once);
    run(20, 60);
    run(22, 120);  // it came back, and stops again
    for (f64 t = 24; t <= 40; t += 2) run(t, 120);
    EXPECT_EQ(hang, once) << "the report is made once";
}

// VXN_HANG_AT: the report once, at the first tick that far after the first
// one; a real hang later is then not reported.
TEST_F(Stats, HangAtReportsOnce) {
    plat::env_set("VXN_HANG_AT", "10");
    std::vector<std::string> hang;
    for (f64 t = 2; t <= 30; t += 2)
        for (const std::string& l : tick(t, t <= 12 ? u32(t) * 30 : 360))
            if (starts(l, "hang:") || starts(l, "(kernel") || starts(l, "(gsp"))
                hang.push_back(std::to_string(int(t)) + " " + l);
    EXPECT_EQ(hang, (std::vector<std::string>{"12 hang: report at 10 s (VXN_HANG_AT)", "12 (kernel hang dump)",
                                              "12 (gsp hang dump)"}));
}

// The quick load and save at their times, once each (the save as many
// times in a row as asked), not while the renderer starts; the test crash
// at every tick once due.
TEST_F(Stats, TimedTestSwitches) {
    plat::env_set("VXN_QUICK_LOAD_AT", "4");
    plat::env_set("VXN_QUICK_SAVE_AT", "6");
    plat::env_set("VXN_QUICK_SAVES", "3");
    plat::env_set("VXN_TEST_CRASH", "12");
    g.starting = 1;
    std::vector<std::string> seen;  // besides the blocks' own calls
    for (f64 t = 2; t <= 16; t += 2) {
        if (t == 8) g.starting = 0;
        g.calls.clear();
        const std::vector<std::string> out = tick(t, u32(t) * 30);
        for (const std::string& c : g.calls)
            if (c != "(audio report)" && c != "(gx stats)") seen.push_back(std::to_string(int(t)) + " " + c);
        for (const std::string& l : with(out, "native: VXN_TEST_CRASH"))
            seen.push_back(std::to_string(int(t)) + " " + l);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"8 (quick load)", "8 (test clock start)", "8 (quick save)",
                                              "8 (quick save)", "8 (quick save)", "14 (crash)",
                                              "14 native: VXN_TEST_CRASH: crashing on purpose", "16 (crash)",
                                              "16 native: VXN_TEST_CRASH: crashing on purpose"}));
}

// VXN_PEEK: 8 words without a count, at most 512, fewer where guest memory
// ends.
TEST_F(Stats, PeekWords) {
    struct Case {
        const char* value;
        u32 limit;
        u32 words;
    } cases[] = {
        {"1000", 0xFFFFFFFF, 8},       {"1000,3", 0xFFFFFFFF, 3},        {"1000,512", 0xFFFFFFFF, 512},
        {"1000,513", 0xFFFFFFFF, 512}, {"1000,100000", 0xFFFFFFFF, 512}, {"1000,8", 0x1010, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        SetUp();
        plat::env_set("VXN_STATS_EVERY", "2");
        plat::env_set("VXN_PEEK", c.value);
        g.peek_limit = c.limit;
        const std::vector<std::string> peek = with(tick(2, 0), "peek ");
        plat::env_unset("VXN_PEEK");
        EXPECT_EQ(g.peeks, c.words);
        ASSERT_EQ(peek.size(), 1u);
        EXPECT_EQ(peek[0].size(), std::string("peek 00001000:").size() + 9 * c.words);
        EXPECT_TRUE(starts(peek[0], "peek 00001000: a0001000 a0001004"));
    }
}

// The figures the GSP takes from the frame loop at each game frame: the
// frame period, the VBlank lateness and the longest pass and steps, which
// then start over.
TEST(StatsLoopFigures, TheGspTakesTheLoopsFiguresAndTheyStartOver) {
    native_register_calls();
    native_frame_budget_ms = 1000.0 / 120;
    native_vblank_late_ns = 1234;
    native_pass_gap_max_ms = 9.5;
    for (int i = 0; i < 4; i++) native_step_max_ms[i] = 1 + i;
    GspLoopFigures f{};
    gsp_host().loop_figures(&f);
    EXPECT_DOUBLE_EQ(f.budget_ms, 1000.0 / 120);
    EXPECT_EQ(f.vblank_late_ns, 1234u);
    EXPECT_DOUBLE_EQ(f.pass_gap_max_ms, 9.5);
    for (int i = 0; i < 4; i++) EXPECT_DOUBLE_EQ(f.step_max_ms[i], 1 + i);
    EXPECT_EQ(native_pass_gap_max_ms.load(), 0.0);
    for (f64 v : native_step_max_ms) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(native_vblank_late_ns.load(), 1234u) << "a total, only ever added to";
}

}  // namespace
