// The draw on Mesa's llvmpipe through surfaceless EGL contexts, in this
// process (the renderer starts once for the whole program): CPU-shaded
// draws into guest buffers read back through the write-back, the triangle
// indices each topology sends, a depth buffer aliasing part of a larger one,
// the program without a fragment depth, the targets kept between draws, the
// mirrored copy, a texture overlapping its own target, the game view's
// adjustment and the front's choice of the renderer. Skips where no context
// can be made.
#include <EGL/egl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "egl_contexts.h"
#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vs.h"
#include "gpu/tests/vs_cases.h"
#include "gpu/view/pica_ov_internal.h"
#include "gpu/view/pica_view.h"
#include "guest/cpu/guest_mem.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "render_gl/draw.h"
#include "render_gl/functions.h"
#include "render_gl/state.h"
#include "render_gl/stream.h"
#include "render_gl/targets.h"
#include "render_gl/textures.h"
#include "render_vk/vsgen/vsgen.h"

namespace {

using namespace pglfn;

constexpr u32 vram = 0x1F000000, vram_pa = 0x18000000;
constexpr u32 red = 0xFF0000FFu, green = 0xFF00FF00u;  // RGBA bytes in memory order R, G, B, A

bool started = false;
std::string why_not;
PFNGLGETBUFFERSUBDATAPROC get_buffer;

u32 reg_address(u32 va) {
    return (va - vram + vram_pa) / 8;
}

// A vertex at clip (x, y, z, 1) with colour rgba (R in the low byte).
PicaVertex vertex(f32 x, f32 y, f32 z, u32 rgba) {
    PicaVertex v{};
    v.pos[0] = x, v.pos[1] = y, v.pos[2] = z, v.pos[3] = 1;
    for (u32 c = 0; c < 4; c++) v.colour[c] = f32((rgba >> (8 * c)) & 0xFF) / 255.0f;
    return v;
}

// A CPU-shaded draw of the vertices in order (slots 0 ..).
struct CpuDraw {
    std::vector<PicaVertex> v;
    std::vector<u32> slots, index;
    explicit CpuDraw(std::vector<PicaVertex> vertices) : v(std::move(vertices)) {
        for (u32 i = 0; i < v.size(); i++) slots.push_back(i), index.push_back(i);
    }
    void draw(u32 topology = 0) const {
        pica_gl_draw(v.data(), slots.data(), slots.data(), u32(slots.size()), index.data(), u32(index.size()),
                     topology);
    }
};

// A rectangle of clip x in [x0, x1], y in [y0, y1] at depth z as two
// triangles of a list.
CpuDraw rect(f32 x0, f32 x1, f32 y0, f32 y1, f32 z, u32 rgba) {
    return CpuDraw({vertex(x0, y0, z, rgba), vertex(x1, y0, z, rgba), vertex(x1, y1, z, rgba), vertex(x0, y0, z, rgba),
                    vertex(x1, y1, z, rgba), vertex(x0, y1, z, rgba)});
}

// The guest colour pixel (x, y) of a w-wide RGBA8 buffer as R | G << 8 | B
// << 16 | A << 24.
u32 pixel(u32 address, u32 w, u32 x, u32 y) {
    const u8* p = guest_mem_range(address + pica_gl_tiled_offset(x, y, w, 4), 4);
    return u32(p[3]) | u32(p[2]) << 8 | u32(p[1]) << 16 | u32(p[0]) << 24;
}

class PicaGlDraw : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool tried = false;
        if (tried) return;
        tried = true;
        plat::env_set("MESA_SHADER_CACHE_DISABLE", "true");
        testing::internal::CaptureStderr();
        if (egl_contexts_make() == 0) {
            pica_gl_set_host(egl_contexts_host());
            started = pica_gl_init() == 0;
        }
        why_not = testing::internal::GetCapturedStderr();
        if (!started) return;
        get_buffer = reinterpret_cast<PFNGLGETBUFFERSUBDATAPROC>(eglGetProcAddress("glGetBufferSubData"));
        EXPECT_EQ(guest_mem_reserve(), 0);
        guest_mem_commit(vram, 0x600000);
    }
    void SetUp() override {
        if (!started) GTEST_SKIP() << "no OpenGL renderer here: " << why_not;
        std::memset(&pica_regs, 0, sizeof pica_regs);
        std::memset(guest_mem_range(vram, 0x200000), 0, 0x200000);
        pica_gl_set_scale(1, 1);
        pica_gl_reset();  // no targets from an earlier case
        ASSERT_EQ(pica_gl_on_gx_thread(), 1);
        pica_gl_textures_forget_for_test();
        pica_gl_stream_forget_for_test();
        pica_gl_draw_forget_for_test();
        pica_gl_set_view_calls({});
        // The generic programs: what a draw is drawn with does not wait for
        // the compile worker.
        specialise = pgl.specialise;
        pgl.specialise = false;
    }
    void TearDown() override {
        if (!started) return;
        pgl.specialise = specialise;
        pica_ov.mirror_draw = false;
        pica_gl_set_view_calls({});
        pica_gl_draw_set_texture_lookup(nullptr);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    bool specialise = true;

    // The registers of a plain draw into a w x h RGBA8 colour buffer
    // (and a D24S8 depth buffer when given): the whole buffer as the
    // viewport, the vertex colour written as it is.
    static void buffers(u32 colour, u32 w, u32 h, u32 depth = 0) {
        u32* r = pica_regs.reg;
        r[pica_reg_colour_buffer] = reg_address(colour);
        r[pica_reg_depth_buffer] = depth ? reg_address(depth) : 0;
        r[pica_reg_fb_size] = w | (h - 1) << 12;
        r[pica_reg_colour_format] = 0;
        r[pica_reg_depth_format] = 3;
        r[pica_reg_viewport_half_w] = pica_f32_to_f24(f32(w) / 2);
        r[pica_reg_viewport_half_h] = pica_f32_to_f24(f32(h) / 2);
        r[0x068] = 0;
        r[0x102] = 3;  // copy
        r[0x107] = 0xF00;
        r[0x112] = r[0x113] = 0xF;
        r[0x114] = r[0x115] = depth ? 3 : 0;
        // The fragment depth is the window depth (depth map scale -1,
        // offset 0, w buffer).
        r[0x06D] = 1;
        r[0x04D] = 0xBF0000;
        r[0x04E] = 0;
    }
    // Ends the batch and writes the buffer back into guest memory.
    static void write_back(u32 address, u32 bytes) {
        ASSERT_EQ(pica_gl_end_list(), 1);
        pica_gl_flush(address, address + bytes);
    }
    static std::vector<u32> indices_of_last_draw() {
        const PicaGlLastDraw& d = pica_gl_last_draw();
        std::vector<u32> out(d.index_count);
        const size_t n = out.size() * 4;
        if (pgl.draw_map) {
            std::memcpy(out.data(), static_cast<const u8*>(pgl.draw_map) + d.indices, n);
        } else {
            glBindBuffer(GL_COPY_READ_BUFFER, pgl.draw_buffer);
            get_buffer(GL_COPY_READ_BUFFER, d.indices, GLsizeiptr(n), out.data());
        }
        return out;
    }
};

// What a draw leaves in a 16 x 16 RGBA8 buffer drawn from zeros, by guest row.
std::vector<u32> picture_of(const CpuDraw& shape, u32 colour) {
    const u32 w = 16, h = 16;
    std::memset(guest_mem_range(colour, w * h * 4), 0, w * h * 4);
    pica_gl_cpu_wrote(colour, colour + w * h * 4);
    shape.draw();
    EXPECT_EQ(pica_gl_end_list(), 1);
    pica_gl_flush(colour, colour + w * h * 4);
    std::vector<u32> out;
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) out.push_back(pixel(colour, w, x, y));
    return out;
}

TEST_F(PicaGlDraw, ACpuShadedDrawReachesGuestMemoryThroughTheWriteBack) {
    const u32 w = 16, h = 16, colour = vram;
    buffers(colour, w, h);
    const u64 draws = pica_gl_counts.draws.load();
    // The left half of clip x, all of y.
    rect(-1, 0, -1, 1, -0.5f, red).draw();
    EXPECT_EQ(pica_gl_counts.draws.load(), draws + 1);
    EXPECT_EQ(pica_gl_last_draw().program, pgl.prog_pass[1]);
    write_back(colour, w * h * 4);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) ASSERT_EQ(pixel(colour, w, x, y), x < 8 ? red : 0u) << x << ", " << y;
}

TEST_F(PicaGlDraw, EachTopologySendsItsTrianglesAsUniquePositions) {
    buffers(vram, 16, 16);
    // Five vertices on a zigzag, their slots 10 .. 14 with the unique
    // vertices listed backwards: position p is unique vertex 4 - p.
    std::vector<PicaVertex> v(15);
    for (u32 p = 0; p < 5; p++) v[10 + p] = vertex(-1 + 0.5f * f32(p), (p & 1) ? 1.0f : -1.0f, -0.5f, green);
    const u32 slots[5] = {14, 13, 12, 11, 10};
    std::vector<u32> index;
    for (u32 p = 0; p < 7; p++) index.push_back(10 + p % 5);
    struct Case {
        const char* name;
        u32 topology, count;
        std::vector<u32> positions;  // the draw positions of the triangles
    };
    const Case cases[] = {
        {"strip of 5", 1, 5, {0, 1, 2, 2, 1, 3, 2, 3, 4}},
        {"fan of 5", 2, 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {"list of 7", 0, 7, {0, 1, 2, 3, 4, 5}},
        {"list of 2", 0, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u64 draws = pica_gl_counts.draws.load(), indices = pica_gl_counts.indices.load();
        pica_gl_draw(v.data(), slots, slots, 5, index.data(), c.count, c.topology);
        if (c.positions.empty()) {
            EXPECT_EQ(pica_gl_counts.draws.load(), draws) << "nothing drawn";
            continue;
        }
        EXPECT_EQ(pica_gl_counts.draws.load(), draws + 1);
        EXPECT_EQ(pica_gl_counts.indices.load(), indices + c.positions.size());
        std::vector<u32> want;
        for (u32 p : c.positions) want.push_back(4 - (index[p] - 10));
        EXPECT_EQ(indices_of_last_draw(), want);
    }
}

// Depth values drawn into a 16 x 16 D24S8 target stay on the GPU; a draw
// into a 16 x 8 depth buffer one tile into it gets an alias filled from the
// larger one's tiles 1 and 2, whose one tile row crosses the end of the
// larger one's first tile row (two blits), and tests against those depths.
TEST_F(PicaGlDraw, ADepthBufferInsideALargerOneTestsAgainstTheLargerOnesDepths) {
    const u32 depth = vram + 0x100000, big = vram, small = vram + 0x10000;
    buffers(big, 16, 16, depth);
    u32* r = pica_regs.reg;
    r[0x107] = 0xF00 | 1 | 1u << 4 | 1u << 12;  // always, written
    // Guest rows 0-7 (tiles 0 and 1) at depth 0.25, rows 8-15 (tiles 2 and
    // 3) at 0.75; the guest bytes stay 0 until a write-back.
    r[0x065] = 3;
    r[0x066] = 8u << 16;
    r[0x067] = 15u << 16 | 15;
    rect(-1, 1, -1, 1, -0.25f, red).draw();
    r[0x066] = 0;
    r[0x067] = 7u << 16 | 15;
    rect(-1, 1, -1, 1, -0.75f, red).draw();
    PicaGlTarget* container = pica_gl_tt.depth;
    ASSERT_NE(container, nullptr);

    r[0x065] = 0;
    buffers(small, 16, 8, depth + 256);
    r[0x107] = 0xF00 | 1 | 6u << 4;  // greater, not written
    const u32 blits = pica_gl_alias_blits;
    rect(-1, 1, -1, 1, -0.5f, green).draw();
    ASSERT_NE(pica_gl_tt.depth, container);
    EXPECT_EQ(pica_gl_tt.depth->alias, 1u);
    EXPECT_EQ(pica_gl_alias_blits - blits, 2u);
    write_back(small, 16 * 8 * 4);
    // Column tile 0 is the larger one's tile 1 (0.25: passes), column tile
    // 1 its tile 2 (0.75: fails).
    for (u32 y = 0; y < 8; y++)
        for (u32 x = 0; x < 16; x++) ASSERT_EQ(pixel(small, 16, x, y), x < 8 ? green : 0u) << x << ", " << y;
    EXPECT_EQ(*guest_mem_range(depth, 1), 0) << "the depths never went through guest memory";
}

TEST_F(PicaGlDraw, TheProgramWithoutAFragmentDepthIsChosenForScaleMinusOneAndOffsetMinusZero) {
    buffers(vram, 16, 16);
    const CpuDraw d = rect(-1, 1, -1, 1, -0.5f, red);
    u32* r = pica_regs.reg;
    struct Case {
        u32 r06d, r04e;
        u32 no_depth;
    };
    for (const Case c : {Case{1, 0x800000, 1}, Case{1, 0, 1}, Case{0, 0x800000, 0}, Case{1, 0x000100, 0}}) {
        SCOPED_TRACE(std::to_string(c.r06d) + " " + std::to_string(c.r04e));
        r[0x06D] = c.r06d;
        r[0x04E] = c.r04e;
        d.draw();
        EXPECT_EQ(pica_gl_last_draw().no_depth_write, c.no_depth);
        EXPECT_EQ(pica_gl_last_draw().program, pgl.prog_pass[c.no_depth]);
    }
    // Specialised: the entry asked for is a program without the depth.
    pgl.specialise = true;
    r[0x06D] = 1;
    r[0x04E] = 0x800000;
    d.draw();
    const PicaGlLastDraw& last = pica_gl_last_draw();
    EXPECT_EQ(last.no_depth_write, 1u);
    bool found = false;
    for (int i = 0; i < pica_gl_program_count(); i++) {
        const PicaGlProgram* p = pica_gl_program_at(i);
        if (p->vertex_kind == 0 && p->fragment_key == last.fragment_key) {
            found = true;
            EXPECT_EQ(p->no_depth_write, 1u);
            EXPECT_EQ(p->specialised, 1u);
        }
    }
    EXPECT_TRUE(found);
}

// The specialised program of the registers is drawn with once the compile
// worker has built it; until then the generic one draws the same picture.
TEST_F(PicaGlDraw, TheSpecialisedProgramDrawsOnceTheWorkerHasBuiltIt) {
    buffers(vram, 16, 16);
    const CpuDraw shape(
        {vertex(-0.9f, -0.85f, -0.5f, green), vertex(0.4f, -0.85f, -0.5f, green), vertex(-0.9f, 0.6f, -0.5f, green)});
    const std::vector<u32> want = picture_of(shape, vram);
    EXPECT_EQ(pica_gl_last_draw().program, pgl.prog_pass[1]);
    pgl.specialise = true;
    std::vector<u32> got = picture_of(shape, vram);
    for (int tries = 0; tries < 3000 && pica_gl_last_draw().program == pgl.prog_pass[1]; tries++) {
        EXPECT_EQ(got, want);
        plat::sleep_ms(10);
        got = picture_of(shape, vram);
    }
    const PicaGlLastDraw& last = pica_gl_last_draw();
    ASSERT_NE(last.program, pgl.prog_pass[1]);
    bool found = false;
    for (int i = 0; i < pica_gl_program_count(); i++) {
        const PicaGlProgram* p = pica_gl_program_at(i);
        if (p->program == last.program) {
            found = true;
            EXPECT_EQ(p->specialised, 1u);
            EXPECT_EQ(p->vertex_kind, 0u);
            EXPECT_EQ(p->fragment_key, last.fragment_key);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(got, want);
}

TEST_F(PicaGlDraw, TwoDrawsIntoTheSameBuffersSelectAndPrepareTheTargetsOnce) {
    buffers(vram, 16, 16, vram + 0x100000);
    const CpuDraw d = rect(-1, 1, -1, 1, -0.5f, red);
    const u64 passes = pica_gl_counts.passes.load(), uploads = pica_gl_counts.target_uploads.load();
    d.draw();
    const u32 stamp = pica_gl_tt.stamp;
    const u32 colour_stamp = pica_gl_tt.colour->use_stamp;
    d.draw();
    EXPECT_EQ(pica_gl_counts.passes.load(), passes + 1);
    EXPECT_EQ(pica_gl_tt.stamp, stamp) << "no selection stamped the targets again";
    EXPECT_EQ(pica_gl_tt.colour->use_stamp, colour_stamp);
    EXPECT_EQ(pica_gl_counts.target_uploads.load(), uploads + 2) << "the colour and depth targets, once each";
    // Another colour buffer is a new selection.
    buffers(vram + 0x8000, 16, 16, vram + 0x100000);
    d.draw();
    EXPECT_EQ(pica_gl_counts.passes.load(), passes + 2);
    EXPECT_EQ(pica_gl_tt.stamp, stamp + 2);
}

TEST_F(PicaGlDraw, TheMirroredCopyIsDrawnMirroredInXWhateverTheViewDecided) {
    const u32 colour = vram;
    buffers(colour, 16, 16);
    const CpuDraw shape({vertex(-1, -1, -0.5f, red), vertex(-0.25f, -1, -0.5f, red), vertex(-1, 0.5f, -0.5f, red)});
    const std::vector<u32> plain = picture_of(shape, colour);
    u32 lit = 0;
    for (u32 p : plain) lit += p != 0;
    ASSERT_GT(lit, 10u);
    // The game view widens the draw; the mirrored copy's override wins.
    static int adjusted = 0;
    adjusted = 0;
    PicaGlViewCalls calls{};
    calls.view_active = [] { return 1; };
    calls.wide_adjust_draw = [](const PicaVertex*, const u32*, u32, f32*, ViewAdjust* a, PanelClamp* c) {
        adjusted++;
        *a = ViewAdjust{2, 2, 0.5f, 0};
        *c = PanelClamp{};
        return 0;
    };
    pica_gl_set_view_calls(calls);
    pica_ov.mirror_draw = true;
    pica_ov.mirror_offset = 0;
    const std::vector<u32> mirrored = picture_of(shape, colour);
    EXPECT_EQ(adjusted, 1);
    const PicaGlLastDraw& last = pica_gl_last_draw();
    EXPECT_EQ(std::vector<f32>(last.view, last.view + 4), (std::vector<f32>{-1, 1, 0, 0}));
    for (u32 y = 0; y < 16; y++)
        for (u32 x = 0; x < 16; x++) ASSERT_EQ(mirrored[y * 16 + x], plain[y * 16 + 15 - x]) << x << ", " << y;
    // Without the override the view's adjustment is drawn.
    pica_ov.mirror_draw = false;
    picture_of(shape, colour);
    EXPECT_EQ(std::vector<f32>(last.view, last.view + 4), (std::vector<f32>{2, 2, 0.5f, 0}));
}

// A GPU-shaded draw of a triangle whose vertex program passes position and
// colour on: through the interpreter, then through its translation once
// the compile worker has built it, the same picture as CPU-shaded.
TEST_F(PicaGlDraw, GpuShadedDrawsGiveTheCpuShadedPictureThroughTheInterpreterAndTheTranslation) {
    if (!pgl.gpu_vs) GTEST_SKIP() << "vertex shaders run on the CPU here";
    namespace vc = vs_cases;
    constexpr u32 inputs = 0x14200000;
    guest_mem_commit(inputs, 0x1000);
    vc::VsCase program;
    program.program = {vc::arith(vc::MOV, vc::o(0), vc::v(0), 0, 0), vc::arith(vc::MOV, vc::o(1), vc::v(1), 0, 0),
                       vc::flow(vc::END)};
    program.descriptors = {vc::desc("xyzw")};
    program.inputs = {{}, {}};
    const PicaVertex corners[3] = {vertex(-0.9f, -0.85f, -0.5f, red), vertex(0.4f, -0.85f, -0.5f, red),
                                   vertex(-0.9f, 0.6f, -0.5f, red)};
    auto setup = [&] {
        vc::load(program, inputs);
        pica_shader.generation++;
        auto* v = reinterpret_cast<PicaVec4*>(guest_mem_range(inputs, 96));
        for (u32 k = 0; k < 3; k++) {
            std::memcpy(v[2 * k].c, corners[k].pos, 16);
            std::memcpy(v[2 * k + 1].c, corners[k].colour, 16);
        }
        buffers(vram, 16, 16);
    };
    setup();
    const std::vector<u32> want = picture_of(CpuDraw({corners[0], corners[1], corners[2]}), vram);
    u32 lit = 0;
    for (u32 p : want) lit += p == red;
    ASSERT_GT(lit, 10u);
    const u32 ids[3] = {0, 1, 2};
    auto gpu_picture = [&] {
        std::memset(guest_mem_range(vram, 1024), 0, 1024);
        pica_gl_cpu_wrote(vram, vram + 1024);
        pica_gl_draw(nullptr, ids, ids, 3, ids, 3, 0);
        EXPECT_EQ(pica_gl_end_list(), 1);
        pica_gl_flush(vram, vram + 1024);
        std::vector<u32> out;
        for (u32 y = 0; y < 16; y++)
            for (u32 x = 0; x < 16; x++) out.push_back(pixel(vram, 16, x, y));
        return out;
    };

    plat::env_set("VXN_VK_NO_VSGEN", "1");
    pica_gl_draw_forget_for_test();
    const int translations = pica_gl_translation_count();
    setup();
    EXPECT_EQ(gpu_picture(), want) << "the interpreter";
    EXPECT_EQ(pica_gl_last_draw().vertex_kind, 1u);
    EXPECT_EQ(pica_gl_last_draw().program, pgl.prog_interp[1]);
    EXPECT_EQ(pica_gl_translation_count(), translations) << "nothing translated";
    plat::env_unset("VXN_VK_NO_VSGEN");

    pica_gl_draw_forget_for_test();
    setup();
    std::vector<u32> got = gpu_picture();
    const int index = pica_gl_translation_find(vsgen_program_key());
    ASSERT_GE(index, 0) << "translated at the first draw";
    // The translated program is drawn with once the worker has built it;
    // until then the interpreter draws.
    for (int tries = 0; tries < 3000 && pica_gl_last_draw().vertex_kind < 2; tries++) {
        EXPECT_EQ(got, want);
        plat::sleep_ms(10);
        got = gpu_picture();
    }
    ASSERT_EQ(pica_gl_last_draw().vertex_kind, u32(index) + 2);
    EXPECT_EQ(got, want) << "the translation";
}

TEST_F(PicaGlDraw, TheGameViewDropsTouchScreenDrawsAndNotesTheOthers) {
    static int skip = 0, notes = 0;
    skip = notes = 0;
    PicaGlViewCalls calls{};
    calls.view_active = [] { return 1; };
    calls.skip_touch_draw = [] { return skip; };
    calls.target_note = [] { notes++; };
    calls.wide_adjust_draw = [](const PicaVertex*, const u32*, u32, f32* term, ViewAdjust* a, PanelClamp* c) {
        *term += 1;  // the renderer keeps it between draws
        *a = ViewAdjust{};
        *c = PanelClamp{};
        return *term >= 3 ? 3 : 1;
    };
    calls.hud_area = [](f32* x, f32* y) {
        *x = 1;
        *y = 0.5f;
        return 2.4f;
    };
    pica_gl_set_view_calls(calls);
    const CpuDraw d = rect(-1, 1, -1, 1, -0.5f, red);
    const u64 draws = pica_gl_counts.draws.load();
    buffers(vram, 240, 320);
    skip = 1;
    d.draw();
    EXPECT_EQ(pica_gl_counts.draws.load(), draws) << "the touch screen's draw dropped";
    EXPECT_EQ(notes, 0);
    skip = 0;
    d.draw();  // camera term 1: placed, limited to the HUD area
    EXPECT_EQ(pica_gl_counts.draws.load(), draws + 1);
    EXPECT_EQ(pica_gl_last_draw().placement, 1);
    const i32* sc = pica_gl_last_draw().state.scissor;
    EXPECT_EQ(std::vector<i32>(sc, sc + 4), (std::vector<i32>{0, 80, 240, 160}));
    buffers(vram, 240, 400);
    d.draw();  // 2
    EXPECT_EQ(notes, 1);
    EXPECT_EQ(pica_gl_counts.draws.load(), draws + 2);
    d.draw();  // 3: dropped
    EXPECT_EQ(notes, 2);
    EXPECT_EQ(pica_gl_counts.draws.load(), draws + 2);
}

TEST_F(PicaGlDraw, ATextureOverlappingATargetOfTheBatchEndsItAndTheDrawTriesAgain) {
    const u32 a = vram, b = vram + 0x8000;
    buffers(a, 8, 8);
    rect(-1, 1, -1, 1, -0.5f, red).draw();
    EXPECT_EQ(pixel(a, 8, 0, 0), 0u) << "not written back yet";
    // A draw into another buffer samples the first as RGB8: the same bytes
    // in another format overlap it.
    buffers(b, 8, 8);
    u32* r = pica_regs.reg;
    r[pica_reg_tex_enable] = 1;
    r[0x085] = reg_address(a);
    r[0x082] = 8u << 16 | 8;
    r[0x08E] = 1;
    const u64 batches = pica_gl_counts.batches.load(), draws = pica_gl_counts.draws.load();
    testing::internal::CaptureStderr();
    rect(-1, 1, -1, 1, -0.5f, green).draw();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(pica_gl_counts.batches.load(), batches + 1) << "the batch ended";
    EXPECT_EQ(pica_gl_counts.draws.load(), draws + 1) << "drawn at the second attempt";
    EXPECT_EQ(pixel(a, 8, 3, 3), red) << "the first buffer was written back for the texture";
    ASSERT_EQ(pica_gl_texture_entries().size(), 1u);
    EXPECT_EQ(pica_gl_texture_entries()[0].address, a);
    EXPECT_EQ(pica_gl_tt.colour->address, b);

    // A texture that overlaps at the second attempt too drops the draw.
    pica_gl_draw_set_texture_lookup([](u32, int* overlap) {
        *overlap = 1;
        return 0u;
    });
    const u64 batches2 = pica_gl_counts.batches.load(), draws2 = pica_gl_counts.draws.load();
    testing::internal::CaptureStderr();
    rect(-1, 1, -1, 1, -0.5f, green).draw();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "pica_gl: a draw's texture overlaps its own target, dropped\n");
    EXPECT_EQ(pica_gl_counts.batches.load(), batches2 + 1);
    EXPECT_EQ(pica_gl_counts.draws.load(), draws2);
}

// The game's registers and vertices at random: no draw crashes, reads
// outside guest memory or leaves a GL error.
TEST_F(PicaGlDraw, RandomRegistersAndVerticesNeverCrashOrLeaveAGlError) {
    std::mt19937 rng(60);
    auto pick = [&](u32 n) { return u32(rng() % n); };
    const u32 fixed_regs[] = {0x040, 0x04D, 0x04E, 0x065, 0x066, 0x067, 0x068, 0x06D, 0x100, 0x101, 0x102,
                              0x103, 0x104, 0x105, 0x106, 0x107, 0x112, 0x113, 0x114, 0x115, 0x116, 0x117};
    const u32 tex_regs[] = {0x081, 0x082, 0x083, 0x084, 0x08E, 0x091, 0x092, 0x093,
                            0x094, 0x096, 0x099, 0x09A, 0x09B, 0x09C, 0x09E};
    std::vector<PicaVertex> v(16);
    u32 slots[16], index[24];
    for (u32 i = 0; i < 16; i++) slots[i] = i;
    const u64 draws = pica_gl_counts.draws.load();
    // Each new fixed-function state costs llvmpipe a compile of its own:
    // random state in one round of eight, a plain one in the others.
    for (int round = 0; round < 64; round++) {
        SCOPED_TRACE(round);
        u32* r = pica_regs.reg;
        for (u32 reg : fixed_regs) r[reg] = round % 8 == 0 ? u32(rng()) : 0;
        r[0x107] |= 0xF00;
        r[0x113] |= 0xF;
        for (u32 reg : tex_regs) r[reg] = pick(4) ? u32(rng()) & 0x00FF00FF : u32(rng());
        r[pica_reg_tex_enable] = pick(8);
        // Buffers and textures mostly in VRAM (some anywhere), sizes mostly
        // small (some up to the registers' largest).
        auto address = [&] { return pick(4) ? reg_address(vram + (pick(0x400) << 10)) : u32(rng()); };
        r[pica_reg_colour_buffer] = address();
        r[pica_reg_depth_buffer] = pick(3) ? address() : 0;
        r[0x085] = address(), r[0x095] = address(), r[0x09D] = address();
        r[pica_reg_fb_size] = pick(8) ? (8 * (1 + pick(8))) | (8 * (1 + pick(8)) - 1) << 12 : u32(rng());
        const f32 halves[] = {0, -8, 4, 32, 1e30f, std::numeric_limits<f32>::quiet_NaN()};
        r[pica_reg_viewport_half_w] = pick(2) ? pica_f32_to_f24(halves[pick(6)]) : u32(rng());
        r[pica_reg_viewport_half_h] = pick(2) ? pica_f32_to_f24(halves[pick(6)]) : u32(rng());
        for (PicaVertex& x : v) {
            f32* f = reinterpret_cast<f32*>(&x);
            for (u32 j = 0; j < 22; j++) f[j] = std::uniform_real_distribution<f32>(-2, 2)(rng);
            if (pick(8) == 0) x.pos[3] = 0;
        }
        const u32 unique = 1 + pick(16), count = pick(25);
        for (u32 i = 0; i < count; i++) index[i] = pick(unique);
        pica_gl_draw(v.data(), slots, slots, unique, index, count, pick(4));
        if (pick(4) == 0) pica_gl_end_list();
        ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    pica_gl_end_list();
    pica_gl_flush_all();
    EXPECT_GE(pica_gl_counts.draws.load() - draws, 16u) << "most rounds reach the GPU";
}

TEST_F(PicaGlDraw, TheFrontChoosesTheOpenGlRendererBesideTheOpenGlPresenter) {
    pica_hw_test_reset();
    pica_hw_set_renderers({pica_gl_renderer(), nullptr});
    pica_draw_set_gpu_calls({nullptr, [] { return true; }});
    EXPECT_TRUE(pica_hw_select());
    EXPECT_TRUE(pica_hw_draws());
    EXPECT_EQ(pica_hw_gpu_vs(), pgl.gpu_vs ? 1 : 0);
    // Its draws reach the renderer.
    buffers(vram, 16, 16);
    const CpuDraw d = rect(-1, 1, -1, 1, -0.5f, red);
    const u64 draws = pica_gl_counts.draws.load();
    pica_hw_draw(d.v.data(), d.slots.data(), d.slots.data(), 6, d.index.data(), 6, 0);
    EXPECT_EQ(pica_gl_counts.draws.load(), draws + 1);
    pica_hw_test_reset();
    pica_hw_set_renderers({nullptr, nullptr});
}

}  // namespace
