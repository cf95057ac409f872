// The draw's parts that need no GPU: the triangle lists of each topology,
// the no-depth-write choice and the fixed-function state made from the
// registers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_regs.h"
#include "render_gl/draw.h"
#include "render_gl/functions.h"

namespace {

// These tests feed hand-written register values to the draw's pure helpers and compare the
// results, so they need no OpenGL context. triangles() sizes its buffer for one triangle per
// vertex plus one spare, then cuts it to the index count that pica_gl_triangles returns. The state
// tests start from the baseline registers in Regs, change the few under test, and pass them
// through state_of() to pica_gl_fixed_state. Each table row or loop step builds its own registers,
// so no case depends on the one before. The logic operation test also captures stderr, because its
// message is part of the behaviour it checks.
std::vector<u32> triangles(u32 topology, u32 count) {
    std::vector<u32> out(3 * size_t(count) + 3, 0xDEADu);
    out.resize(pica_gl_triangles(topology, count, out.data()));
    return out;
}

TEST(PicaGlDrawTriangles, EachTopologyGivesItsTriangles) {
    struct Case {
        const char* name;
        u32 topology, count;
        std::vector<u32> want;
    };
    // A strip or fan of n vertices gives n - 2 triangles. Odd strip triangles swap their first two
    // indices to keep the winding, so the second triangle of a strip is 2, 1, 3 and not 1, 2, 3. A
    // list drops a trailing incomplete triangle, so 7 vertices give 6 indices. The counts below 3
    // must give an empty list, which matters because n - 2 would wrap round in unsigned
    // arithmetic.
    const Case cases[] = {
        {"strip of 5", 1, 5, {0, 1, 2, 2, 1, 3, 2, 3, 4}},
        {"strip of 4", 1, 4, {0, 1, 2, 2, 1, 3}},
        {"strip of 3", 1, 3, {0, 1, 2}},
        {"fan of 5", 2, 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {"list of 7", 0, 7, {0, 1, 2, 3, 4, 5}},
        {"list of 6 (topology 3)", 3, 6, {0, 1, 2, 3, 4, 5}},
        {"list of 2", 0, 2, {}},
        {"strip of 2", 1, 2, {}},
        {"fan of 0", 2, 0, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(triangles(c.topology, c.count), c.want) << c.name;
}

TEST(PicaGlDrawTriangles, TheDepthlessProgramIsForScaleMinusOneAndOffsetZeroWithTheBufferBit) {
    struct Case {
        u32 r06d, r04d, r04e;
        int want;
    };
    // The values are float24: a sign bit, 7 exponent bits with a bias of 63 and 16 mantissa bits.
    // 0xBF0000 has the sign set, exponent 63 and mantissa 0, which is -1. 0xBF0001 differs only in
    // the last mantissa bit, so the scale has to match exactly.
    const Case cases[] = {
        {1, 0xBF0000, 0x000000, 1},      // scale -1, offset +0
        {1, 0xBF0000, 0x800000, 1},      // offset -0
        {1, 0xFFBF0000, 0x80000000, 1},  // bits above float24 ignored
        {0, 0xBF0000, 0x000000, 0},      // register 0x06D bit 0 clear
        {3, 0xBF0000, 0x000001, 0},      // an offset that is not zero
        {1, 0x3F0000, 0x000000, 0},      // scale +1
        {1, 0xBF0001, 0x000000, 0},      // a scale just off -1
    };
    for (const Case& c : cases) {
        u32 r[pica_reg_count] = {};
        r[0x06D] = c.r06d;
        r[0x04D] = c.r04d;
        r[0x04E] = c.r04e;
        EXPECT_EQ(pica_gl_no_depth_write(r), c.want) << std::hex << c.r06d << " " << c.r04d << " " << c.r04e;
    }
}

// ---- The fixed-function state

struct Regs {
    u32 r[pica_reg_count] = {};
    // The baseline is a 240 x 400 viewport with all four colour channels writable and both depth
    // access registers open. Depth test, stencil, blending and scissor stay off because their
    // registers are zero, so a test sets only what it is about.
    Regs() {
        r[pica_reg_viewport_half_w] = pica_f32_to_f24(120);
        r[pica_reg_viewport_half_h] = pica_f32_to_f24(200);
        r[0x113] = 0xF;
        r[0x107] = 0xF00;
        r[0x114] = r[0x115] = 3;
    }
};

// The input record is taken by value, so filling in the default size does not touch the caller's
// copy. A width of 0 stands for not given, and then the height is replaced too.
PicaGlDrawState state_of(const Regs& regs, PicaGlStateIn in = {}) {
    if (!in.width) in.width = 240, in.height = 400;
    PicaGlDrawState s;
    pica_gl_fixed_state(regs.r, in, &s);
    return s;
}

TEST(PicaGlDrawState, EveryBlendFactorAndEquationMapsToItsGlOne) {
    // The position in the table is the register's factor value. Value 15 comes out as GL_ONE.
    const GLenum factors[16] = {GL_ZERO,
                                GL_ONE,
                                GL_SRC_COLOR,
                                GL_ONE_MINUS_SRC_COLOR,
                                GL_DST_COLOR,
                                GL_ONE_MINUS_DST_COLOR,
                                GL_SRC_ALPHA,
                                GL_ONE_MINUS_SRC_ALPHA,
                                GL_DST_ALPHA,
                                GL_ONE_MINUS_DST_ALPHA,
                                GL_CONSTANT_COLOR,
                                GL_ONE_MINUS_CONSTANT_COLOR,
                                GL_CONSTANT_ALPHA,
                                GL_ONE_MINUS_CONSTANT_ALPHA,
                                GL_SRC_ALPHA_SATURATE,
                                GL_ONE};
    // Values 5 to 7 are expected to fall back to addition.
    const GLenum equations[8] = {GL_FUNC_ADD, GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT, GL_MIN, GL_MAX, GL_FUNC_ADD,
                                 GL_FUNC_ADD, GL_FUNC_ADD};
    for (u32 f = 0; f < 16; f++) {
        // Each slot its own factor: source colour f, destination colour
        // f + 1, source alpha f + 2, destination alpha f + 3.
        Regs regs;
        regs.r[0x100] = 1u << 8;
        // Bits 16 to 31 hold the four factors, four bits each, and bits 0-2 and 8-10 hold the
        // colour and alpha equations. The masks keep a wrapped value out of the neighbouring
        // field. For f = 14 the factors are 14, 15, 0 and 1 and the equations 6 and 1, so two
        // swapped fields would show.
        regs.r[0x101] =
            f << 16 | ((f + 1) & 15) << 20 | ((f + 2) & 15) << 24 | ((f + 3) & 15) << 28 | (f & 7) | ((f + 3) & 7) << 8;
        const PicaGlDrawState s = state_of(regs);
        SCOPED_TRACE(f);
        EXPECT_EQ(s.blend_on, 1);
        EXPECT_EQ(s.blend_src_colour, factors[f]);
        EXPECT_EQ(s.blend_dst_colour, factors[(f + 1) & 15]);
        EXPECT_EQ(s.blend_src_alpha, factors[(f + 2) & 15]);
        EXPECT_EQ(s.blend_dst_alpha, factors[(f + 3) & 15]);
        EXPECT_EQ(s.blend_eq_colour, equations[f & 7]);
        EXPECT_EQ(s.blend_eq_alpha, equations[(f + 3) & 7]);
    }
    Regs regs;
    regs.r[0x103] = 0x80FF3300;  // red in the low byte
    const PicaGlDrawState s = state_of(regs);
    // Bit 8 of 0x100 is clear here, yet the constant colour is still decoded: the bytes from the
    // lowest up are 0x00, 0x33, 0xFF and 0x80.
    EXPECT_EQ(s.blend_on, 0);
    EXPECT_EQ(s.blend_colour[0], 0.0f);
    EXPECT_EQ(s.blend_colour[1], 0x33 / 255.0f);
    EXPECT_EQ(s.blend_colour[2], 1.0f);
    EXPECT_EQ(s.blend_colour[3], 0x80 / 255.0f);
}

TEST(PicaGlDrawState, DepthAndStencilFunctionsAndOperations) {
    // The register's order is not that of the GL enumerants, so a function cannot be found by
    // adding an offset to GL_NEVER.
    const GLenum functions[8] = {GL_NEVER, GL_ALWAYS, GL_EQUAL, GL_NOTEQUAL, GL_LESS, GL_LEQUAL, GL_GREATER, GL_GEQUAL};
    const GLenum ops[8] = {GL_KEEP, GL_ZERO, GL_REPLACE, GL_INCR, GL_DECR, GL_INVERT, GL_INCR_WRAP, GL_DECR_WRAP};
    PicaGlStateIn depth;
    depth.has_depth = 1;
    // Format 3 is the one these tests use for a depth target that has stencil bits.
    depth.depth_format = 3;
    for (u32 f = 0; f < 8; f++) {
        SCOPED_TRACE(f);
        Regs regs;
        regs.r[0x107] = 0xF00 | 1 | f << 4 | 1u << 12;
        // Bit 0 enables the stencil test, bits 4-6 choose the function, and the three bytes above
        // are the write mask, the reference and the read mask. Their values all differ, so a
        // mix-up between them fails.
        regs.r[0x105] = 1 | ((f + 1) & 7) << 4 | 0x5Au << 8 | 0x33u << 16 | 0xC3u << 24;
        // The three operations are one step apart, so exchanging fail, depth fail and pass is
        // noticed at each f.
        regs.r[0x106] = f | ((f + 1) & 7) << 4 | ((f + 2) & 7) << 8;
        const PicaGlDrawState s = state_of(regs, depth);
        EXPECT_EQ(s.depth_test, 1);
        EXPECT_EQ(s.depth_write, 1);
        EXPECT_EQ(s.depth_func, functions[f]);
        EXPECT_EQ(s.stencil_test, 1);
        EXPECT_EQ(s.stencil_func, functions[(f + 1) & 7]);
        EXPECT_EQ(s.stencil_ref, 0x33u);
        EXPECT_EQ(s.stencil_mask, 0xC3u);
        EXPECT_EQ(s.stencil_write_mask, 0x5Au);
        EXPECT_EQ(s.stencil_fail, ops[f]);
        EXPECT_EQ(s.stencil_depth_fail, ops[(f + 1) & 7]);
        EXPECT_EQ(s.stencil_pass, ops[(f + 2) & 7]);
    }
    struct Case {
        const char* name;
        u32 r107, r114, r115;
        int has_depth;
        u32 format;
        u8 test, write, stencil;
        GLenum func;
        u32 write_mask;
    };
    const u32 less = 4u << 4, stencil_on = 1;
    // OpenGL writes depth only while the depth test is enabled. A draw that writes without testing
    // therefore needs the test on with GL_ALWAYS. The stencil write mask drops to 0 in the rows
    // where 0x115 is 0, and formats 0 and 1 turn the stencil test off even though its enable bit
    // is set.
    const Case cases[] = {
        {"test and write", 1 | less | 1u << 12, 3, 3, 1, 3, 1, 1, 1, GL_LESS, 0xFF},
        {"test only", 1 | less, 3, 3, 1, 3, 1, 0, 1, GL_LESS, 0xFF},
        {"write only: tested with always", less | 1u << 12, 3, 3, 1, 3, 1, 1, 1, GL_ALWAYS, 0xFF},
        {"neither", less, 3, 3, 1, 3, 0, 0, 1, GL_LESS, 0xFF},
        {"no depth target", 1 | less | 1u << 12, 3, 3, 0, 3, 0, 0, 0, GL_LESS, 0xFF},
        {"no depth access", 1 | less | 1u << 12, 0, 0, 1, 3, 0, 0, 0, GL_LESS, 0},
        {"read access only", 1 | less | 1u << 12, 1, 0, 1, 3, 1, 1, 1, GL_LESS, 0},
        {"write access only", 1 | less | 1u << 12, 0, 2, 1, 3, 1, 1, 1, GL_LESS, 0xFF},
        {"D24 has no stencil", 1 | less, 3, 3, 1, 1, 1, 0, 0, GL_LESS, 0xFF},
        {"D16 has no stencil", 1 | less, 3, 3, 1, 0, 1, 0, 0, GL_LESS, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Regs regs;
        regs.r[0x107] = 0xF00 | c.r107;
        regs.r[0x114] = c.r114;
        regs.r[0x115] = c.r115;
        regs.r[0x105] = stencil_on | 0xFFu << 8;
        PicaGlStateIn in;
        in.has_depth = c.has_depth;
        in.depth_format = c.format;
        const PicaGlDrawState s = state_of(regs, in);
        EXPECT_EQ(s.depth_test, c.test);
        EXPECT_EQ(s.depth_write, c.write);
        EXPECT_EQ(s.stencil_test, c.stencil);
        // The function has no effect while the test is off, so it is compared only when the row
        // expects a test.
        if (c.test) {
            EXPECT_EQ(s.depth_func, c.func);
        }
        EXPECT_EQ(s.stencil_write_mask, c.write_mask);
    }
}

TEST(PicaGlDrawState, CullViewportAndScissor) {
    for (u32 mode = 0; mode < 4; mode++) {
        Regs regs;
        // The bits above the mode are set to show that they are ignored. Modes 0 and 3 both cull
        // nothing.
        regs.r[0x040] = mode | 0xF0;
        EXPECT_EQ(state_of(regs).cull, mode == 1 ? 1 : mode == 2 ? 2 : 0) << mode;
    }
    struct Case {
        const char* name;
        u32 scale;
        u32 r065, r066, r067, r068;
        f32 half_w, half_h;
        i32 viewport[4], scissor[4];
    };
    // Scissor corners hold x in the low half and y in the high half, and the end corner is
    // inclusive: from 16 to 64 is 64 - 16 + 1 = 49 wide. Scaling comes after that, so at scale 3
    // the width is 147. The viewport origin is a signed 10-bit value: 0x3F0 is 1008 - 1024 = -16,
    // or -32 at scale 2. A half width of 10.25 gives 20.5, which rounds to 21.
    const Case cases[] = {
        {"scissor off: the whole target",
         1,
         0,
         0x00050005,
         0x00100010,
         0,
         120,
         200,
         {0, 0, 240, 400},
         {0, 0, 240, 400}},
        {"at scale 2", 2, 0, 0, 0, 0, 120, 200, {0, 0, 480, 800}, {0, 0, 480, 800}},
        {"scissor on", 1, 3, 0x00200010, 0x00300040, 0, 120, 200, {0, 0, 240, 400}, {16, 32, 49, 17}},
        {"scissor at scale 3", 3, 1, 0x00200010, 0x00300040, 0, 120, 200, {0, 0, 720, 1200}, {48, 96, 147, 51}},
        {"limited to the target", 1, 3, 0x00000000, 0x03FF03FF, 0, 120, 200, {0, 0, 240, 400}, {0, 0, 240, 400}},
        {"a negative extent is empty", 1, 3, 0x00400040, 0x00100010, 0, 120, 200, {0, 0, 240, 400}, {64, 64, 0, 0}},
        {"signed origin", 2, 0, 0, 0, 0x03F00010, 120, 200, {32, -32, 480, 800}, {0, 0, 480, 800}},
        {"half sizes rounded", 1, 0, 0, 0, 0, 10.25f, 7.75f, {0, 0, 21, 16}, {0, 0, 240, 400}},
        {"a negative half size draws nothing", 1, 0, 0, 0, 0, -4, 200, {0, 0, 0, 400}, {0, 0, 240, 400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Regs regs;
        regs.r[0x065] = c.r065;
        regs.r[0x066] = c.r066;
        regs.r[0x067] = c.r067;
        regs.r[0x068] = c.r068;
        regs.r[pica_reg_viewport_half_w] = pica_f32_to_f24(c.half_w);
        regs.r[pica_reg_viewport_half_h] = pica_f32_to_f24(c.half_h);
        PicaGlStateIn in;
        in.width = 240;
        in.height = 400;
        in.scale = c.scale;
        const PicaGlDrawState s = state_of(regs, in);
        EXPECT_EQ(std::vector<i32>(s.viewport, s.viewport + 4), std::vector<i32>(c.viewport, c.viewport + 4));
        EXPECT_EQ(std::vector<i32>(s.scissor, s.scissor + 4), std::vector<i32>(c.scissor, c.scissor + 4));
        // The depth range stays the full 0 to 1 in each row, whatever the viewport.
        EXPECT_EQ(s.depth_near, 0.0f);
        EXPECT_EQ(s.depth_far, 1.0f);
    }
}

TEST(PicaGlDrawState, AnInterfaceDrawLimitedToTheHudAreaNarrowsTheScissor) {
    struct Case {
        const char* name;
        int hud_clip;
        f32 hx, hy;
        u32 scale;
        u32 r065, r066, r067, r068;
        i32 scissor[4];
    };
    // The viewport is 240 x 400 at (0, 0); a fraction f of the half size
    // leaves the centred band [(1 - f) h, (1 + f) h).
    const Case cases[] = {
        {"placed, not limited: the scissor stays", 0, 1, 0.5f, 1, 0, 0, 0, 0, {0, 0, 240, 400}},
        {"the whole area: the scissor stays", 1, 1, 1, 1, 0, 0, 0, 0, {0, 0, 240, 400}},
        {"the long side limited", 1, 1, 0.7407407f, 1, 0, 0, 0, 0, {0, 51, 240, 298}},
        {"both sides, at scale 2", 1, 0.5f, 0.5f, 2, 0, 0, 0, 0, {120, 200, 240, 400}},
        {"within the game's own scissor", 1, 1, 0.5f, 1, 3, 0x01000000, 0x018F00EF, 0, {0, 256, 240, 44}},
        {"an empty intersection", 1, 1, 0.25f, 1, 3, 0x00000000, 0x003200EF, 0, {0, 0, 240, 0}},
        {"a viewport moved by its origin", 1, 0.5f, 1, 1, 0, 0, 0, 0x0000000A, {70, 0, 120, 400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Regs regs;
        regs.r[0x065] = c.r065;
        regs.r[0x066] = c.r066;
        regs.r[0x067] = c.r067;
        regs.r[0x068] = c.r068;
        PicaGlStateIn in;
        in.width = 240;
        in.height = 400;
        in.scale = c.scale;
        in.hud_clip = c.hud_clip;
        in.hud_x = c.hx;
        in.hud_y = c.hy;
        const PicaGlDrawState s = state_of(regs, in);
        EXPECT_EQ(std::vector<i32>(s.scissor, s.scissor + 4), std::vector<i32>(c.scissor, c.scissor + 4));
    }
}

TEST(PicaGlDrawState, ColourMaskAndLogicOperations) {
    struct Case {
        const char* name;
        u32 r100, r102, r107, r113;
        u8 mask;
    };
    // The mask comes from bits 8-11 of 0x107, so 0x500 gives 0x5. Operation 6 clears it only when
    // blending is off; the first row has the same operation with blending on and keeps its mask.
    // With 0x113 at 0 nothing is written in either mode.
    const Case cases[] = {
        {"blending: the mask of 0x107", 1u << 8, 6, 0x500, 0xF, 0x5},
        {"copy", 0, 3, 0xF00, 0xF, 0xF},
        {"clear: a plain write", 0, 0, 0xA00, 0xF, 0xA},
        {"no-op: nothing written", 0, 6, 0xF00, 0xF, 0},
        {"no colour write access", 1u << 8, 3, 0xF00, 0, 0},
        {"another op: a plain write", 0, 5, 0x300, 0xF, 0x3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Regs regs;
        regs.r[0x100] = c.r100;
        regs.r[0x102] = c.r102;
        regs.r[0x107] = c.r107;
        regs.r[0x113] = c.r113;
        EXPECT_EQ(state_of(regs).colour_mask, c.mask);
    }
    // An operation drawn as a plain write is told once; copy, clear and
    // no-op, and any operation while blending, are not.
    pica_list_test_reset();
    // The table above has already drawn operation 5, so without the reset just before this its
    // message would count as told and be missing here.
    testing::internal::CaptureStderr();
    // Operation 5 comes twice to show that the second draw stays silent.
    for (u32 op : {0u, 3u, 6u, 5u, 5u, 12u}) {
        Regs regs;
        regs.r[0x102] = op;
        state_of(regs);
    }
    Regs blending;
    blending.r[0x100] = 1u << 8;
    // Operation 9 would be reported if blending were off.
    blending.r[0x102] = 9;
    state_of(blending);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "pica: logic op 5 drawn as Copy\npica: logic op 12 drawn as Copy\n");
    pica_list_test_reset();
}

}  // namespace
