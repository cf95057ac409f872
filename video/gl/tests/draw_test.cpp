// The OpenGL presenter on llvmpipe: the screen filters' shared cases, the
// frame's composition, FSR 1's rounding, presented screens made on the
// renderer's context on another thread, the uniform ring, and shader logs
// with the source's own line numbers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "video/gl/gl.h"
#include "video/gl/present.h"
#include "video/gl/tests/gl_env.h"
#include "video/tests/filter_cases.h"

using namespace glfn;
using filter_cases::at;
using filter_cases::flat;
using filter_cases::largest_difference;
using filter_cases::pattern;

namespace {

// Draws through the present program into a texture of its own.
class GlFilter : public ::testing::TestWithParam<filter_cases::Case>, public filter_cases::Drawer {
public:
    // Only a picture with the size of one of the kit's two CPU textures can be drawn, since the
    // pixels are uploaded into those and not into a texture of this call. The answer is tw * th
    // RGBA pixels, row 0 first, copied out before the target is deleted.
    std::vector<u8> draw(const std::vector<u8>& pixels, u32 sw, u32 sh, u32 tw, u32 th, int filter, const f32* extra,
                         bool colours) override {
        // A width other than 400 falls to the bottom screen's texture. The two checks below then
        // report a size which that texture does not have.
        const GlTexture& src = sw == 400 ? video_gl_kit.cpu_top : video_gl_kit.cpu_bottom;
        EXPECT_EQ(u32(src.width), sw);
        EXPECT_EQ(u32(src.height), sh);
        video_gl_texture_upload(src, pixels.data());
        GlTexture t{};
        video_gl_texture_size(&t, int(tw), int(th));
        video_gl_target(t);
        // The context is shared by all tests of the program, so blending may still be on from an
        // earlier one. With it off, and the new texture cleared to zero in all four channels, a
        // pixel that the draw misses reads back as 0 and not as old memory.
        glDisable(GL_BLEND);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        const ScreenRect all{0, 0, f32(tw), f32(th), 1};
        video_gl_draw(video_gl_kit.present, src, all, int(tw), int(th), filter, false, extra, false, colours);
        std::vector<u8> out = gl_test_read(t);
        glDeleteTextures(1, &t.texture);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        return out;
    }
};

TEST_P(GlFilter, Holds) {
    // False when the environment's SetUp gave up early. The OpenGL calls go through loaded
    // pointers, so nothing may be called before this check.
    ASSERT_TRUE(gl_test.up);
    GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(Cases, GlFilter, ::testing::ValuesIn(filter_cases::cases),
                         [](const ::testing::TestParamInfo<filter_cases::Case>& i) {
                             // GoogleTest makes the name a part of the test's own, so each case
                             // needs a different one of letters, digits and underscores only.
                             return std::string(i.param.name);
                         });

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(GlStart, TheDriversFactsAndEveryProgram) {
    ASSERT_TRUE(gl_test.up);
    // The log is what video_gl_init printed to stderr, caught by the environment as it started the
    // presenter.
    EXPECT_TRUE(has(gl_test.log, "video: OpenGL 4.5 (Core Profile) Mesa ")) << gl_test.log;
    EXPECT_TRUE(has(gl_test.log, "llvmpipe")) << gl_test.log;
    EXPECT_TRUE(has(gl_test.log, "), GLSL 4.50\n")) << gl_test.log;
    EXPECT_FALSE(has(gl_test.log, "no FSR")) << gl_test.log;
    EXPECT_FALSE(has(gl_test.log, "no second OpenGL context")) << gl_test.log;
    // The version is major * 10 + minor, so 4.5 is 45.
    EXPECT_EQ(video_gl_version(), 45);
    EXPECT_NE(video_gl_kit.present, 0u);
    EXPECT_NE(video_gl_kit.fsr_easu, 0u);
    EXPECT_NE(video_gl_kit.fsr_rcas, 0u);
    EXPECT_EQ(video_gl_kit.cpu_top.width, 400);
    EXPECT_EQ(video_gl_kit.cpu_bottom.width, 320);
    EXPECT_GE(video_gl_kit.ring_align, 16u);
    EXPECT_TRUE(video_gl_has_extension("GL_ARB_shading_language_packing"));
    // This name is the beginning of the one above, so a plain substring search would wrongly find
    // it.
    EXPECT_FALSE(video_gl_has_extension("GL_ARB_shading_language"));
}

TEST(GlStart, TheSwapIntervalReachesSdl) {
    ASSERT_TRUE(gl_test.up);
    // Where the driver cannot wait for the display (llvmpipe here) SDL's
    // refusal is printed; asking for 0 never prints anything.
    testing::internal::CaptureStderr();
    video_gl_swap_interval(1);
    // Asks SDL which interval took effect, so the test expects what this driver can do and not a
    // fixed answer.
    const bool waits = SDL_GL_GetSwapInterval() == 1;
    // The capture is still open here, so a line printed for 0 would break the exact checks below.
    video_gl_swap_interval(0);
    std::fflush(stderr);
    const std::string err = testing::internal::GetCapturedStderr();
    if (waits) {
        EXPECT_EQ(err, "");
    } else {
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(err.rfind("video: OpenGL swap interval 1: ", 0), 0u) << err;
        // The first newline is also the last character, so exactly one line was printed. Empty
        // text would pass here, with npos on both sides, but it fails the prefix check above.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
    EXPECT_EQ(SDL_GL_GetSwapInterval(), 0);
}

TEST(GlShaders, TheFsrProgramsBuildWithEachHeader) {
    ASSERT_TRUE(gl_test.up);
    // From version 42 on the flag is not needed for the header that enables packing, and with the
    // flag set 41 gets the same text. Version 40 without it gets the header that defines
    // packHalf2x16 away.
    const char* with = video_gl_fsr_header(42, false);
    const char* without = video_gl_fsr_header(40, false);
    EXPECT_STREQ(video_gl_fsr_header(41, true), with);
    EXPECT_STREQ(video_gl_fsr_header(46, false), with);
    EXPECT_NE(std::string(with).find("#extension GL_ARB_shading_language_packing : enable"), std::string::npos);
    EXPECT_NE(std::string(without).find("#define packHalf2x16(v) 0u"), std::string::npos);
    for (const char* header : {with, without}) {
        for (const char* fs : {"fsr_easu.frag", "fsr_rcas.frag"}) {
            u32 p = video_gl_program(fs, header, video_gl_source("present.vert"), video_gl_source(fs));
            EXPECT_NE(p, 0u) << fs << " with " << header;
            // OpenGL ignores program 0, so a failed build does not add an error of its own to the
            // check at the end.
            glDeleteProgram(p);
        }
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GlShaders, ADriversErrorNamesTheSourcesOwnLine) {
    ASSERT_TRUE(gl_test.up);
    struct Row {
        const char* source;
        const char* line;  // Mesa's "0:<line>(" of the first error
    };
    const Row rows[] = {
        {"#version 450\nthis is no glsl;\nvoid main() {}\n", "0:2("},
        {"#version 450\n// one\n// two\nVARYING(0) out vec4 o;\nvoid main() { o = vec4(1.0) + nothing; }\n", "0:5("},
    };
    for (const Row& r : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(video_gl_compile_shader("broken", GL_FRAGMENT_SHADER, "#version 330 core", r.source), 0u);
        std::fflush(stderr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(has(err, std::string("video: OpenGL broken fragment shader: ") + r.line)) << err;
        // The driver's log may hold several lines, and they must have been joined into one.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A frame record of the CPU pictures in a drawable of w x h.
VideoGlFrame frame_of(const std::vector<u8>& top, const std::vector<u8>& bottom, int w, int h) {
    // The record holds bare pointers into the two vectors, so both must outlive every
    // video_gl_frame call that uses it. The rectangles fit a 400 x 480 drawable: the top screen
    // fills the width, and the bottom one is centred at (400 - 320) / 2 = 40. Tests with another
    // size set their own.
    VideoGlFrame f{};
    f.drawable_width = w;
    f.drawable_height = u32(h);
    f.top = top.data();
    f.bottom = bottom.data();
    f.top_rect = ScreenRect{0, 0, 400, 240, 1};
    f.bottom_rect = ScreenRect{40, 240, 320, 240, 1};
    f.filter = video_gl_filter_nearest;
    f.fsr_sharpness = 0.25f;
    return f;
}

TEST(GlFrame, BothScreensAndTheStatusTextTopRowFirst) {
    ASSERT_TRUE(gl_test.up);
    std::vector<u8> top = pattern(400, 240, 5), bottom = pattern(320, 240, 6);
    std::vector<u8> status = flat(240, 22, 255, 255, 255);
    // Byte 3 of each RGBA pixel is its alpha, so the white image becomes about half transparent.
    for (size_t i = 3; i < status.size(); i += 4) status[i] = 128;
    VideoGlFrame f = frame_of(top, bottom, 400, 480);
    f.status_image = status.data();
    f.status_width = 240;
    f.status_height = 22;
    f.status_shown = 1;
    video_gl_frame(f);
    std::vector<u8> out = gl_test_read(video_gl_kit.frame);
    ASSERT_EQ(video_gl_kit.frame.width, 400);
    ASSERT_EQ(video_gl_kit.frame.height, 480);
    int wrong_top = 0, wrong_bottom = 0, wrong_status = 0, wrong_border = 0;
    for (u32 y = 0; y < 480; y++) {
        for (u32 x = 0; x < 400; x++) {
            const u8* p = at(out, 400, x, y);
            // The 240 x 22 image is centred, (400 - 240) / 2 = 80, and starts 12 rows down, so it
            // covers columns 80 to 319 and rows 12 to 33.
            const bool in_status = x >= 80 && x < 320 && y >= 12 && y < 34;
            if (y < 240 && in_status) {
                // Half white over the picture.
                const u8* s = at(top, 400, x, y);
                // A picture value of 100 should give (255 + 100) / 2 = 177. Alpha 128 is slightly
                // more than half, and the result is rounded, hence the tolerance of 2.
                for (int c = 0; c < 3; c++) wrong_status += std::abs(p[c] - (255 + s[c]) / 2) > 2;
                // The frame's alpha is the status image's (only colour reaches the window).
                wrong_status += p[3] != 128;
            } else if (y < 240) {
                // Nearest at one pixel to one must give the very same bytes, alpha included.
                wrong_top += std::memcmp(p, at(top, 400, x, y), 4) != 0;
            } else if (x >= 40 && x < 360) {
                wrong_bottom += std::memcmp(p, at(bottom, 320, x - 40, y - 240), 4) != 0;
            } else {
                // Left and right of the bottom screen the cleared frame shows: black, but opaque.
                wrong_border += p[0] || p[1] || p[2] || p[3] != 255;
            }
        }
    }
    EXPECT_EQ(wrong_top, 0);
    EXPECT_EQ(wrong_bottom, 0);
    EXPECT_EQ(wrong_status, 0);
    EXPECT_EQ(wrong_border, 0);
    // Not shown: the status image is kept but not drawn.
    f.status_image = nullptr;
    f.status_shown = 0;
    video_gl_frame(f);
    out = gl_test_read(video_gl_kit.frame);
    // The point (100, 20) lies inside the status rectangle, so the plain picture can be there only
    // if the image was not drawn.
    EXPECT_EQ(std::memcmp(at(out, 400, 100, 20), at(top, 400, 100, 20), 4), 0);
    // The second frame passed no image, so this width is left from the first one.
    EXPECT_EQ(video_gl_kit.status.width, 240);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GlFrame, TheWindowShowsTheFrameTheRightWayUp) {
    ASSERT_TRUE(gl_test.up);
    // The top screen red above a blue bottom screen.
    std::vector<u8> top = flat(400, 240, 255, 0, 0), bottom = flat(320, 240, 0, 0, 255);
    VideoGlFrame f = frame_of(top, bottom, 400, 480);
    video_gl_frame(f);
    std::vector<u8> window(400 * 480 * 4);
    // llvmpipe's swap copies the back buffer to the window and keeps it.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, 400, 480, GL_RGBA, GL_UNSIGNED_BYTE, window.data());
    ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    // OpenGL's rows start at the window's bottom.
    EXPECT_EQ(at(window, 400, 200, 479 - 10)[0], 255);  // near the top: red
    EXPECT_EQ(at(window, 400, 200, 479 - 10)[2], 0);
    EXPECT_EQ(at(window, 400, 200, 479 - 400)[0], 0);  // near the bottom: blue
    EXPECT_EQ(at(window, 400, 200, 479 - 400)[2], 255);
    EXPECT_EQ(at(window, 400, 10, 479 - 400)[2], 0);  // beside the bottom screen: black
}

TEST(GlFrame, ADrawableWithoutSizeDrawsNothing) {
    ASSERT_TRUE(gl_test.up);
    std::vector<u8> top = flat(400, 240, 1, 2, 3), bottom = flat(320, 240, 4, 5, 6);
    video_gl_frame(frame_of(top, bottom, 400, 480));
    const GlTexture before = video_gl_kit.frame;
    // The good frame leaves the offset above 0, so a bare restart of the ring by one of the
    // refused frames would show.
    const size_t ring = video_gl_kit.ring_offset;
    ASSERT_GT(ring, 0u);
    std::vector<u8> other = flat(400, 240, 200, 200, 200);
    // Each side is zero once by itself, since one empty side is enough to refuse the frame, and a
    // negative width must count as empty too.
    const int sizes[][2] = {{0, 0}, {0, 480}, {400, 0}, {-3, 480}};
    for (const auto& s : sizes) {
        video_gl_frame(frame_of(other, other, s[0], s[1]));
        // Not even the uniform ring was started again, nor the picture uploaded.
        EXPECT_EQ(video_gl_kit.ring_offset, ring) << s[0] << "x" << s[1];
        EXPECT_EQ(video_gl_kit.frame.width, before.width);
        EXPECT_EQ(video_gl_kit.frame.height, before.height);
    }
    // The zeroed record leaves shown at 0 in both rectangles, although both pictures are given.
    VideoGlFrame f{};
    f.drawable_width = 400;
    f.drawable_height = 480;
    f.top = top.data();
    f.bottom = bottom.data();
    // Neither screen shown: a black frame.
    video_gl_frame(f);
    std::vector<u8> out = gl_test_read(video_gl_kit.frame);
    // Compared with all zeros only the opaque alpha may differ; the next check shows that the
    // colour is 0.
    EXPECT_EQ(largest_difference(out, std::vector<u8>(out.size(), 0)), 255);  // alpha
    EXPECT_EQ(at(out, 400, 100, 100)[0], 0);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GlFrame, FsrDrawsTheRoundedRectangleAndSkipsATinyOne) {
    ASSERT_TRUE(gl_test.up);
    std::vector<u8> top = flat(400, 240, 40, 160, 220), bottom = flat(320, 240, 250, 250, 250);
    VideoGlFrame f = frame_of(top, bottom, 1280, 720);
    f.filter = video_gl_filter_fsr;
    // Position and size are rounded each on their own: 340.4 to 340, 0.6 to 1, 599.5 to 600 and
    // 359.5 to 360. The rows are thus 1 to 360. Rounding the lower edge instead, 0.6 + 359.5 =
    // 360.1, would end one row earlier.
    f.top_rect = ScreenRect{340.4f, 0.6f, 599.5f, 359.5f, 1};
    f.bottom_rect = ScreenRect{100.0f, 400.0f, 0.4f, 200.0f, 1};  // rounded to 0 wide
    video_gl_frame(f);
    // The first pass draws into a texture with the size of the rounded rectangle.
    EXPECT_EQ(video_gl_kit.easu[0].width, 600);
    EXPECT_EQ(video_gl_kit.easu[0].height, 360);
    std::vector<u8> out = gl_test_read(video_gl_kit.frame);
    int inside_wrong = 0, outside_wrong = 0;
    for (u32 y = 0; y < 720; y++) {
        for (u32 x = 0; x < 1280; x++) {
            const u8* p = at(out, 1280, x, y);
            if (x >= 340 && x < 940 && y >= 1 && y < 361) {
                // A flat colour stays flat however it is scaled, so this measures which pixels are
                // covered, with one step allowed for rounding in the passes.
                inside_wrong += std::abs(p[0] - 40) > 1 || std::abs(p[1] - 160) > 1 || std::abs(p[2] - 220) > 1;
            } else {
                outside_wrong += p[0] || p[1] || p[2];
            }
        }
    }
    EXPECT_EQ(inside_wrong, 0);
    EXPECT_EQ(outside_wrong, 0);
    // The EASU pass rounds in place as the shown rectangle.
    ScreenRect r{10.5f, 3.49f, 0.4f, 20, 1};
    // The rectangle is changed for the caller: 10.5 becomes 11, 3.49 becomes 3, and a width of 0.4
    // becomes 0, which also clears shown so that nothing is drawn later.
    video_gl_easu_pass(1, video_gl_kit.cpu_bottom, &r);
    EXPECT_EQ(r.x, 11.0f);
    EXPECT_EQ(r.y, 3.0f);
    EXPECT_EQ(r.w, 0.0f);
    EXPECT_EQ(r.shown, 0);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A presented screen made by "the renderer" on its own context and thread.
struct PresentedScreen {
    // The hooks take no user pointer, so they reach this state through the one global, which each
    // test using it resets first. No mutex guards it: the renderer thread fills it and is joined
    // before the presenter reads it.
    u32 address = 0;
    u32 texture = 0;
    int width = 0, height = 0;
    GLsync fence = nullptr;
    int locks = 0, unlocks = 0, finds = 0;
    bool locked_while_found = true;
    GLsync fence_back = nullptr;
} screen;

// One hook serves both ways: nonzero takes the lock and 0 releases it.
void fake_lock(int lock) {
    (lock ? screen.locks : screen.unlocks)++;
}

int fake_find(u32 address, u32* texture, int* width, int* height, void** fence) {
    screen.finds++;
    // One more lock than unlocks means that the lock is held right now. The &= keeps a single
    // failure to the end.
    screen.locked_while_found &= screen.locks == screen.unlocks + 1;
    // A texture of 0 also counts as not found, so the zeroed state does not match address 0. The
    // outputs stay untouched then.
    if (address != screen.address || !screen.texture) return 0;
    *texture = screen.texture;
    *width = screen.width;
    *height = screen.height;
    *fence = screen.fence;
    return 1;
}

void fake_fence(void* fence) {
    // The fake owns each fence it is given: the newest is kept for the test to look at, and the
    // one before is deleted.
    if (screen.fence_back) glDeleteSync(screen.fence_back);
    screen.fence_back = static_cast<GLsync>(fence);
}

TEST(GlContexts, TheRenderersScreenIsDrawnUprightFromItsOwnContext) {
    ASSERT_TRUE(gl_test.up);
    screen = PresentedScreen{};
    const std::vector<u8> stored = pattern(240, 400, 7);  // the handheld's layout: 240 wide, 400 lines
    // Which context is current is a matter of each thread, so the presenter's must be noted here,
    // outside the new thread.
    SDL_GLContext presenter = SDL_GL_GetCurrentContext();
    std::atomic<bool> made{false};
    std::string why;
    std::thread renderer([&] {
        if (video_gl_bind_renderer_context() != 0) {
            why = std::string("no renderer context: ") + SDL_GetError();
            return;
        }
        SDL_GLContext own = SDL_GL_GetCurrentContext();
        if (!own || own == presenter || !glGetString(GL_VERSION)) {
            why = "the renderer's context is not current on its thread";
            return;
        }
        GlTexture t{};
        video_gl_texture_size(&t, 240, 400);
        video_gl_texture_upload(t, stored.data());
        // The fence comes after the upload, so waiting for it means the pixels are there. The
        // flush sends it to the driver; without that, another context could wait for a fence that
        // was never submitted.
        screen.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        glFlush();
        screen.texture = t.texture;
        screen.width = 240;
        screen.height = 400;
        screen.address = 0x18000000;
        // Set last, so each early return leaves it false and the text in why explains the failure.
        made = true;
        // Lets go of the context before the thread ends, so that it does not stay current on a
        // thread that is gone.
        SDL_GL_MakeCurrent(gl_test.window, nullptr);
    });
    // Joined at once: the writes to screen and why are visible from here on, and the two contexts
    // do not draw at the same time.
    renderer.join();
    ASSERT_TRUE(made.load()) << why;
    EXPECT_EQ(SDL_GL_GetCurrentContext(), presenter);

    video_gl_set_hooks({fake_lock, fake_find, fake_fence, nullptr, nullptr, nullptr});
    std::vector<u8> top = flat(400, 240, 9, 9, 9), bottom = flat(320, 240, 9, 9, 9);
    VideoGlFrame f = frame_of(top, bottom, 400, 480);
    f.top_address = screen.address;
    // The lookup answers 0 for this address, which is why two finds are counted below under a
    // single lock.
    f.bottom_address = 0x18046500;  // not a presented screen: the CPU picture
    video_gl_frame(f);
    // The hooks are global to the presenter, so they are removed before a later test draws a
    // frame.
    video_gl_set_hooks({});
    EXPECT_EQ(screen.locks, 1);
    EXPECT_EQ(screen.unlocks, 1);
    EXPECT_EQ(screen.finds, 2);
    EXPECT_TRUE(screen.locked_while_found);
    EXPECT_NE(screen.fence_back, nullptr);  // the presenter's reads, for the renderer to wait on
    // The copy has its sides swapped: 240 x 400 as stored becomes 400 x 240 upright.
    EXPECT_EQ(video_gl_kit.copy[0].width, 400);
    EXPECT_EQ(video_gl_kit.copy[0].height, 240);
    std::vector<u8> out = gl_test_read(video_gl_kit.frame);
    int wrong = 0;
    for (u32 y = 0; y < 240; y++) {
        for (u32 x = 0; x < 400; x++)
            wrong += std::memcmp(at(out, 400, x, y), at(stored, 240, 239 - y, 399 - x), 4) != 0;
    }
    EXPECT_EQ(wrong, 0);
    // Frame pixel (100, 300) is (100 - 40, 300 - 240) = (60, 60) of the bottom picture.
    EXPECT_EQ(std::memcmp(at(out, 400, 100, 300), at(bottom, 320, 60, 60), 4), 0);
    glDeleteSync(screen.fence);
    glDeleteSync(screen.fence_back);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GlContexts, AScreenOfTheOtherSizeIsNotTaken) {
    ASSERT_TRUE(gl_test.up);
    screen = PresentedScreen{};
    GlTexture t{};
    video_gl_texture_size(&t, 240, 320);  // the bottom screen's size
    screen.texture = t.texture;
    screen.width = 240;
    screen.height = 320;
    screen.address = 0x18000000;
    video_gl_set_hooks({fake_lock, fake_find, fake_fence, nullptr, nullptr, nullptr});
    // The last argument is the upright width wanted. This texture is 320 lines long, so it is
    // refused for 400 and taken for 320 in the next call, there with a null fence.
    EXPECT_EQ(video_gl_screen_copy(0, screen.address, 400), nullptr);
    EXPECT_NE(video_gl_screen_copy(1, screen.address, 320), nullptr);
    EXPECT_EQ(video_gl_screen_copy(0, 0, 400), nullptr);  // no address: not even asked
    video_gl_set_hooks({});
    // Three copies were asked for, but the one without an address never reached the lookup.
    EXPECT_EQ(screen.finds, 2);
    glDeleteTextures(1, &t.texture);
}

TEST(GlContexts, TheCompileContextIsCurrentOnItsOwnThread) {
    ASSERT_TRUE(gl_test.up);
    SDL_GLContext presenter = SDL_GL_GetCurrentContext();
    // Not empty from the start, so a worker that does not get to its end cannot look like a
    // success.
    std::string why = "not run";
    std::thread worker([&] {
        if (video_gl_bind_compile_context() != 0) {
            why = std::string("no compile context: ") + SDL_GetError();
            return;
        }
        SDL_GLContext own = SDL_GL_GetCurrentContext();
        // It builds programs of its own, seen by the presenter too.
        u32 p = video_gl_program("worker", "#version 330 core", video_gl_source("present.vert"),
                                 video_gl_source("present.frag"));
        why = own && own != presenter && p ? "" : "no program on the compile context";
        // Finishes the context's work before it is released.
        glFinish();
        SDL_GL_MakeCurrent(gl_test.window, nullptr);
    });
    worker.join();
    EXPECT_EQ(why, "");
    EXPECT_EQ(SDL_GL_GetCurrentContext(), presenter);
}

TEST(GlRing, ManyDrawsInOneFrameWrapTheRing) {
    ASSERT_TRUE(gl_test.up);
    video_gl_ring_restart();
    // Each draw takes 64 bytes rounded up to the ring's alignment: 64 with an alignment of 16, but
    // 256 with one of 256.
    const size_t per_draw = (64 + video_gl_kit.ring_align - 1) / video_gl_kit.ring_align * video_gl_kit.ring_align;
    const size_t fit = video_gl_ring_size / per_draw;
    std::vector<u8> src = flat(320, 240, 10, 20, 30);
    video_gl_texture_upload(video_gl_kit.cpu_bottom, src.data());
    GlTexture t{};
    video_gl_texture_size(&t, 64, 64);
    video_gl_target(t);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    size_t wraps = 0, last = 0;
    // The first fit draws fill the ring and the next one starts again at 0. That leaves one wrap
    // and 300 draws after it, hence the offset of 300 * per_draw below.
    for (size_t i = 0; i < fit + 300; i++) {
        // Each draw fills one column of the 64, so the 300 draws after the wrap cover the whole
        // target again.
        ScreenRect r{f32(i % 64), 0, 1, 64, 1};
        video_gl_draw(video_gl_kit.present, video_gl_kit.cpu_bottom, r, 64, 64, gl_quad_nearest, false, nullptr, false,
                      false);
        // The offset only grows between wraps, so a smaller one marks a wrap.
        if (video_gl_kit.ring_offset < last) wraps++;
        last = video_gl_kit.ring_offset;
    }
    EXPECT_EQ(wraps, 1u);
    EXPECT_EQ(video_gl_kit.ring_offset, 300 * per_draw);
    EXPECT_EQ(largest_difference(gl_test_read(t), flat(64, 64, 10, 20, 30)), 0);
    glDeleteTextures(1, &t.texture);
}

}  // namespace
