// The renderer front: the one choice of the renderer (by the presenter, the
// VXN_RENDERER switch and the start's outcome), every entry doing nothing
// and answering "not done" without a renderer, every entry reaching the
// renderer in force with its arguments, the scale's clamp and the shader
// cache's mark. Each test starts from the modules' test resets.
#include "gpu/draw/pica_hw.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/gsp/gsp.h"
#include "platform/system.h"

namespace {

// Both test renderers append here in call order, and the notes carry no prefix, so an entry does
// not tell which of the two was called.
std::vector<std::string> g_calls;
int g_inits = 0;
// What the next init answers: 0 lets the start succeed, and the tests use -1 to make it fail.
int g_init_result = 0;
// What pica_hw_starting answered from inside init; -1 is neither of its two answers and means that
// no init has run.
int g_starting_seen = -1;

void note(const std::string& s) {
    g_calls.push_back(s);
}

// A renderer that notes every call, with its arguments where they matter.
PicaRendererOps noting(const char* prefix) {
    // Value-initialised, so an entry or capability that is not set below is empty or false rather
    // than garbage.
    PicaRendererOps o{};
    o.prefix = prefix;
    // Without this capability pica_hw_gpu_vs answers 0 by itself and never reaches the gpu_vs
    // entry below.
    o.caps.gpu_vertex_shading = true;
    // A start is counted apart from g_calls, so tests can clear the log and still tell how often a
    // start was tried.
    o.init = [] {
        g_inits++;
        g_starting_seen = pica_hw_starting();
        return g_init_result;
    };
    o.set_scale = [](int s, int a) { note("scale " + std::to_string(s) + " " + std::to_string(a)); };
    o.set_cache_files = [](int on) { note("cache " + std::to_string(on)); };
    o.fill = [](u32 s, u32 e, u32 v, u32 w) {
        note("fill " + std::to_string(s) + " " + std::to_string(e) + " " + std::to_string(v) + " " + std::to_string(w));
    };
    o.flush = [](u32 s, u32 e) { note("flush " + std::to_string(s) + " " + std::to_string(e)); };
    o.flush_all = [] { note("flush_all"); };
    o.poll = [] { note("poll"); };
    o.cpu_wrote = [](u32 s, u32 e) { note("cpu_wrote " + std::to_string(s) + " " + std::to_string(e)); };
    o.invalidate = [](u32 s, u32 e) { note("invalidate " + std::to_string(s) + " " + std::to_string(e)); };
    o.texture_copy = [](u32 i, u32 out, u32 size, u32 il, u32 ol) {
        // The five arguments are noted as one sum. The forwarding test passes 1, 2, 3, 4 and then
        // 5, 6 or 7, so the three copy entries show up as 15, 16 and 17 and cannot be taken for
        // one another.
        note("texture_copy " + std::to_string(i + out + size + il + ol));
        return 1;
    };
    o.display_transfer = [](u32 i, u32 out, u32 is, u32 os, u32 f) {
        note("display_transfer " + std::to_string(i + out + is + os + f));
        return 1;
    };
    // This entry and gpu_vs leave no note. Their answers differ from the 0 given without a
    // renderer, which is enough to show they were reached.
    o.pipelines_built = [] { return 42; };
    o.wait_saver = [] { note("wait_saver"); };
    o.gpu_vs = [] { return 1; };
    o.end_list = [] { note("end_list"); };
    o.reset = [] { note("reset"); };
    o.depth_read = [](u32 s, u32 e) { note("depth_read " + std::to_string(s) + " " + std::to_string(e)); };
    o.screens_invalidate = [](u32 s, u32 e) {
        note("screens_invalidate " + std::to_string(s) + " " + std::to_string(e));
    };
    o.screen_transfer = [](u32 i, u32 out, u32 is, u32 os, u32 f) {
        note("screen_transfer " + std::to_string(i + out + is + os + f));
        return 1;
    };
    o.screens_lock = [](int lock) { note("screens_lock " + std::to_string(lock)); };
    o.screen_copy = [](u32 a, u8* out) {
        // One byte is written so that the caller can see its own buffer arrived here.
        out[0] = 7;
        note("screen_copy " + std::to_string(a));
        return 1;
    };
    o.screen_image = [](u32 a, u64* view, int* w, int* h) {
        *view = 0x1234;
        *w = 400;
        *h = 240;
        note("screen_image " + std::to_string(a));
        return 1;
    };
    // The answer 0 is also the one given without a renderer, so only the note shows that the
    // question came through.
    o.draw_ready = [] {
        note("draw_ready");
        return 0;
    };
    o.draw = [](const PicaVertex* v, const u32*, const u32*, u32 unique, const u32*, u32 count, u32 topology) {
        // Null vertices mean the renderer shades them itself, noted as "gpu". The index pointers
        // are left out of the note; only the two counts and the topology are compared.
        note(std::string("draw ") + (v ? "shaded " : "gpu ") + std::to_string(unique) + " " + std::to_string(count) +
             " " + std::to_string(topology));
    };
    return o;
}

// The front is given the addresses of these two, so they live at namespace scope and outlast each
// test. They behave alike and differ only in the prefix, which shows up in the message of a failed
// start.
const PicaRendererOps gl = noting("pica_gl");
const PicaRendererOps vk = noting("pica_vk");
// Read through the host call when a renderer is chosen, so a test has to set it before
// pica_hw_select.
bool g_opengl = false;

class RendererFront : public ::testing::Test {
protected:
    void SetUp() override {
        pica_hw_test_reset();
        // The order matters: the first is the renderer for the OpenGL presenter, the second the
        // one for the other presenter.
        pica_hw_set_renderers({&gl, &vk});
        GspHostCalls host{};
        host.video_uses_opengl = [] { return g_opengl; };
        gsp_set_host_calls(host);
        // Cleared after the front is set up, so that notes made by the setup itself do not count.
        g_calls.clear();
        g_inits = 0;
        g_init_result = 0;
        g_opengl = false;
    }
};

// Every entry with a result, and all without one, with no renderer running.
void every_entry_answers_not_done() {
    u8 out[4] = {0, 0, 0, 0};
    u64 view = 0;
    // The size starts at -1, which no renderer here writes, so a write by mistake would show.
    int w = -1, h = -1;
    EXPECT_EQ(pica_hw_texture_copy(1, 2, 3, 4, 5), 0);
    EXPECT_EQ(pica_hw_display_transfer(1, 2, 3, 4, 5), 0);
    EXPECT_EQ(pica_hw_screen_transfer(1, 2, 3, 4, 5), 0);
    EXPECT_EQ(pica_hw_pipelines_built(), 0);
    EXPECT_EQ(pica_hw_gpu_vs(), 0);
    EXPECT_EQ(pica_hw_draw_ready(), 0);
    EXPECT_EQ(pica_hw_end_list(), 0);
    EXPECT_EQ(pica_hw_screen_copy(0x1F000000, out), 0);
    EXPECT_EQ(out[0], 0) << "nothing written";
    EXPECT_EQ(pica_hw_screen_image(0x1F000000, &view, &w, &h), 0);
    EXPECT_EQ(w, -1);
    pica_hw_fill(1, 2, 3, 4);
    pica_hw_flush(1, 2);
    pica_hw_flush_all();
    pica_hw_poll();
    pica_hw_cpu_wrote(1, 2);
    pica_hw_invalidate(1, 2);
    pica_hw_depth_read(1, 2);
    pica_hw_screens_invalidate(1, 2);
    pica_hw_reset();
    pica_hw_wait_saver();
    pica_hw_screens_lock(1);
    pica_hw_screens_lock(0);
    // Null pointers and zero counts: without a renderer nothing here may be read.
    pica_hw_draw(nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
}

}  // namespace

TEST_F(RendererFront, WithoutAnyRendererEveryEntryDoesNothingAndSaysNotDone) {
    // Replaces the pair from SetUp. Having no renderer is not a failed start, so the "unavailable"
    // message must not appear either.
    pica_hw_set_renderers({nullptr, nullptr});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pica_hw_select());
    every_entry_answers_not_done();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(g_calls.empty());
}

// Three selections give one init and one message, so the failed outcome is remembered and later
// selections answer from it.
TEST_F(RendererFront, AFailedStartIsSaidOnceAndNeverTriedAgain) {
    g_init_result = -1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pica_hw_select());
    EXPECT_FALSE(pica_hw_select());
    EXPECT_FALSE(pica_hw_select());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pica_vk: unavailable, using the software renderer\n");
    EXPECT_EQ(g_inits, 1);
    // Drops what was noted up to the failed start; from here on a note would mean that an entry
    // still reaches the failed renderer.
    g_calls.clear();
    every_entry_answers_not_done();
    // The message is only built when the check fails, and then the log has a first entry to read.
    EXPECT_TRUE(g_calls.empty()) << g_calls.front();
}

TEST_F(RendererFront, TheOpenGlPresentersRendererIsTheOneStarted) {
    g_opengl = true;
    // The start is made to fail on purpose: the two renderers note the same calls, so the prefix
    // in the failure message is what tells which one was picked.
    g_init_result = -1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pica_hw_select());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pica_gl: unavailable, using the software renderer\n");
}

TEST_F(RendererFront, TheSoftwareSwitchStartsNothingAndSaysNothing) {
    for (bool opengl : {true, false}) {
        // The outcome of a selection sticks until a reset, so each presenter needs one of its own.
        pica_hw_test_reset();
        plat::env_set("VXN_RENDERER", "sw");
        g_opengl = opengl;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(pica_hw_select());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // The switch comes before any start: init is not even tried, which is why there is no
        // failure to report.
        EXPECT_EQ(g_inits, 0);
    }
    // Only exactly "sw".
    pica_hw_test_reset();
    plat::env_set("VXN_RENDERER", "software");
    EXPECT_TRUE(pica_hw_select());
}

TEST_F(RendererFront, TheStartingFlagIsUpOnlyWhileTheRendererStarts) {
    EXPECT_EQ(pica_hw_starting(), 0);
    EXPECT_TRUE(pica_hw_select());
    // Seen from inside init, the one moment when the flag is up; before and after the selection it
    // reads 0.
    EXPECT_EQ(g_starting_seen, 1);
    EXPECT_EQ(pica_hw_starting(), 0);
}

TEST_F(RendererFront, EveryEntryReachesTheRendererInForceWithItsArguments) {
    ASSERT_TRUE(pica_hw_select());
    // Calls noted during the start are not part of the list compared below.
    g_calls.clear();
    u8 out[4] = {};
    u64 view = 0;
    int w = 0, h = 0;
    pica_hw_fill(16, 32, 0xFF, 4);
    pica_hw_flush(1, 2);
    pica_hw_flush_all();
    pica_hw_poll();
    pica_hw_cpu_wrote(3, 4);
    pica_hw_invalidate(5, 6);
    pica_hw_depth_read(7, 8);
    pica_hw_screens_invalidate(9, 10);
    EXPECT_EQ(pica_hw_texture_copy(1, 2, 3, 4, 5), 1);
    EXPECT_EQ(pica_hw_display_transfer(1, 2, 3, 4, 6), 1);
    EXPECT_EQ(pica_hw_screen_transfer(1, 2, 3, 4, 7), 1);
    EXPECT_EQ(pica_hw_pipelines_built(), 42);
    pica_hw_wait_saver();
    EXPECT_EQ(pica_hw_gpu_vs(), 1);
    EXPECT_EQ(pica_hw_draw_ready(), 0);
    pica_hw_reset();
    pica_hw_screens_lock(1);
    // The log writes addresses in decimal: 0x1F000000 is 520093696 and 0x1F100000 below is
    // 521142272.
    EXPECT_EQ(pica_hw_screen_copy(0x1F000000, out), 1);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(pica_hw_screen_image(0x1F100000, &view, &w, &h), 1);
    EXPECT_EQ(view, 0x1234u);
    EXPECT_EQ(w, 400);
    pica_hw_draw(nullptr, nullptr, nullptr, 3, nullptr, 4, 1);
    // The result is a time, and a renderer that only makes a note may take none that the clock can
    // see, so 0 must pass. The "end_list" note proves the call.
    EXPECT_GT(pica_hw_end_list(), -1);
    const std::vector<std::string> want = {
        "fill 16 32 255 4",
        "flush 1 2",
        "flush_all",
        "poll",
        "cpu_wrote 3 4",
        "invalidate 5 6",
        "depth_read 7 8",
        "screens_invalidate 9 10",
        "texture_copy 15",
        "display_transfer 16",
        "screen_transfer 17",
        "wait_saver",
        "draw_ready",
        "reset",
        "screens_lock 1",
        "screen_copy 520093696",
        "screen_image 521142272",
        "draw gpu 3 4 1",
        "end_list",
    };
    EXPECT_EQ(g_calls, want);
}

TEST_F(RendererFront, CapabilitiesDecideWhatIsAsked) {
    // Static, because the front is given its address and may hold it after the test body has
    // ended.
    static PicaRendererOps ops;
    ops = noting("pica_gl");
    ops.caps.gpu_vertex_shading = false;
    ops.caps.draws_always_ready = true;
    // Only the OpenGL place is filled, so g_opengl has to be true for this renderer to be picked.
    pica_hw_set_renderers({&ops, nullptr});
    g_opengl = true;
    ASSERT_TRUE(pica_hw_select());
    g_calls.clear();
    // The renderer's own gpu_vs answers 1 and its draw_ready 0, so the opposite answers here can
    // only come from the capabilities.
    EXPECT_EQ(pica_hw_gpu_vs(), 0) << "a renderer that cannot shade is not asked";
    EXPECT_EQ(pica_hw_draw_ready(), 1);
    EXPECT_TRUE(g_calls.empty()) << "draw_ready was asked";
}

TEST_F(RendererFront, TheScaleIsClampedAndEveryRendererIsToldRunningOrNot) {
    struct Row {
        // The front keeps the scale within 1 to 10 and the second value at 1 or more, but passes
        // both on as they came. For {12, 16} pica_hw_scale answers 10 while each renderer is told
        // "scale 12 16".
        int scale, aniso, want_scale, want_aniso;
    } rows[] = {{0, 0, 1, 1}, {12, 16, 10, 16}, {4, -2, 4, 1}, {10, 1, 10, 1}, {-5, 8, 1, 8}};
    for (const Row& row : rows) {
        g_calls.clear();
        pica_hw_set_scale(row.scale, row.aniso);
        EXPECT_EQ(pica_hw_scale(), row.want_scale) << row.scale;
        EXPECT_EQ(pica_hw_aniso(), row.want_aniso) << row.aniso;
        const std::string told = "scale " + std::to_string(row.scale) + " " + std::to_string(row.aniso);
        EXPECT_EQ(g_calls, (std::vector<std::string>{told, told})) << "both renderers, before either started";
    }
    g_calls.clear();
    pica_hw_set_cache_files(false);
    EXPECT_FALSE(pica_hw_cache_files());
    EXPECT_EQ(g_calls, (std::vector<std::string>{"cache 0", "cache 0"}));
}

TEST_F(RendererFront, TheShaderCacheMarkIsExchanged) {
    // Each call hands back the old mark and leaves it set: the first finds the 0 of the reset,
    // later ones find 1.
    EXPECT_EQ(pica_hw_shaders_dirty(), 0);
    EXPECT_EQ(pica_hw_shaders_dirty(), 1);
    EXPECT_EQ(pica_hw_shaders_dirty(), 1);
}

TEST_F(RendererFront, DrawsAndSubmissionsAreTimed) {
    static PicaRendererOps ops;
    ops = noting("pica_vk");
    // The renderer's entry returns nothing; the front measures the time around it, so the loop has
    // to last long enough to show.
    ops.end_list = [] {
        // Some work the clock can see.
        const i64 start = pica_hw_now();
        while (pica_hw_now() - start < 100000) {
        }
    };
    pica_hw_set_renderers({nullptr, &ops});
    ASSERT_TRUE(pica_hw_select());
    const i64 a = pica_hw_end_list();
    const i64 b = pica_hw_end_list();
    EXPECT_GE(a, 100000);
    // The result is the running total and not the time of one call: the second includes the first,
    // so the difference is what the second call took.
    EXPECT_GE(b - a, 100000);
    EXPECT_EQ(u64(b), gx_times.submitting.load());
}
