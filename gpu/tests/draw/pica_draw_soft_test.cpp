// The whole software draw path, from a command list in guest memory to the
// pixels: the command processor runs the list, the draw front end shades
// the vertices with the triangle game's vertex program and assembles them,
// and the software rasteriser samples the texture from guest memory and
// writes the colour buffer.
//
// A texture the game rewrites between two lists: the first list draws a
// quad with the texture as it is, the game then rewrites the texture's
// bytes in place (same address, same registers), and the second list draws
// another quad; each quad must show the texture as it was when it was
// drawn, texel for texel.
//
// The rasteriser keeps a list's draws waiting and draws them together: a
// display transfer that follows the list reads its picture whole, and a
// draw that samples the target of the draw before it, in the same list,
// sees that draw's pixels, and a hardware renderer that takes over between
// two draws finds the first in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <set>
#include <vector>

#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gx_exec.h"
#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/soft/sw_buffer.h"
#include "gpu/soft/sw_raster.h"
#include "guest/cpu/guest_mem.h"
#include "triangle_scene.h"

namespace {

constexpr u32 linear_va = 0x14000000, linear_pa = 0x20000000;  // FCRAM
constexpr u32 list_va = linear_va + 0x4000;

// A quad of 64 x 64 pixels in window coordinates, its texture coordinates
// 0..1 across: four pixels a texel of the 16 x 16 texture, no pixel centre
// on a texel's edge.
constexpr u32 quad_side = 64;
constexpr u32 quad_y = 100;
constexpr u32 quad_x[2] = {16, 136};

u8* guest(u32 address, u32 length) {
    guest_mem_commit(address, length);
    return guest_mem_range(address, length);
}

// The quads' twelve vertices (two triangles each) as the vertex buffer holds
// them: position times w (w = 1), a white colour, the coordinate.
void put_vertices() {
    f32* out = reinterpret_cast<f32*>(guest(linear_va, 12 * TRI_VERTEX_BYTES));
    ASSERT_NE(out, nullptr);
    const f32 corner[6][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 1}};
    for (u32 q = 0; q < 2; q++)
        for (u32 k = 0; k < 6; k++) {
            f32* o = out + 10 * (6 * q + k);
            const f32 u = corner[k][0], v = corner[k][1];
            const f32 values[10] = {
                f32(quad_x[q]) + u * quad_side, f32(quad_y) + v * quad_side, 0.5f, 1, 1, 1, 1, 1, u, v};
            std::memcpy(o, values, sizeof values);
        }
}

// The first list: the target, the vertex program and its inputs, the
// fragment state (no depth test, the source written as it is), texture
// unit 0 on the RGBA8 texture with the nearest filter, the combiner taking
// texture 0 times the colour, and the first quad's draw. The second list
// only draws the second quad: every register stays as the first one left it.
u32 build_first(u32* words) {
    TriList l = {words, 0};
    tri_put(&l, 0x117, 0x00000002);
    tri_put(&l, 0x116, 3);
    tri_put(&l, 0x11C, (TRI_DEPTH_VA - TRI_VRAM_PA_OFFSET) / 8);
    tri_put(&l, 0x11D, (TRI_COLOUR_VA - TRI_VRAM_PA_OFFSET) / 8);
    tri_put(&l, 0x11E, TRI_WIDTH | (TRI_HEIGHT - 1) << 12);
    tri_put(&l, 0x112, 0xF);
    tri_put(&l, 0x113, 0xF);
    tri_put(&l, 0x114, 0x3);
    tri_put(&l, 0x115, 0x3);
    tri_put(&l, 0x041, 0x45E000);
    tri_put(&l, 0x043, 0x469000);
    tri_put(&l, 0x068, 0);
    tri_put(&l, 0x04D, 0xBF0000);
    tri_put(&l, 0x04E, 0);
    tri_put(&l, 0x06D, 1);
    tri_put(&l, 0x040, 0);
    tri_put(&l, 0x065, 0);
    tri_put(&l, 0x2CB, 0);
    tri_put_port(&l, 0x2CC, tri_program, sizeof tri_program / 4);
    tri_put(&l, 0x2D5, 0);
    tri_put_port(&l, 0x2D6, tri_descriptors, sizeof tri_descriptors / 4);
    for (u32 i = 0; i < 4; i++) {
        const u32 w[4] = {tri_matrix[i][3], tri_matrix[i][2], tri_matrix[i][1], tri_matrix[i][0]};
        tri_put(&l, 0x2C0, 0x80000000u | i);
        tri_put_port(&l, 0x2C1, w, 4);
    }
    tri_put(&l, 0x2BA, 0x7FFF0000u);
    tri_put(&l, 0x2BB, 0x76543210u);
    tri_put(&l, 0x2BC, 0xFEDCBA98u);
    tri_put(&l, 0x2BD, 0x7);
    tri_put(&l, 0x04F, 3);
    tri_put(&l, 0x050, 0x03020100u);
    tri_put(&l, 0x051, 0x0B0A0908u);
    tri_put(&l, 0x052, 0x1F1F0D0Cu);
    tri_put(&l, 0x200, linear_pa / 8);
    tri_put(&l, 0x201, 0x7FF);
    tri_put(&l, 0x202, 2u << 28);
    tri_put(&l, 0x203, 0);
    tri_put(&l, 0x204, 0x210);
    tri_put(&l, 0x205, TRI_VERTEX_BYTES << 16 | 3u << 28);
    tri_put(&l, 0x107, 0x0F00);  // colour written, no depth test or write
    tri_put(&l, 0x104, 0);
    tri_put(&l, 0x105, 0);
    tri_put(&l, 0x106, 0);
    tri_put(&l, 0x0E0, 0);
    tri_put(&l, 0x08F, 0);
    tri_put(&l, 0x1C6, 1);
    tri_put(&l, 0x100, 0x100);
    tri_put(&l, 0x101, 0x01010000u);  // the source times one, the buffer times zero
    tri_put(&l, 0x080, 1);
    tri_put(&l, 0x081, 0);
    tri_put(&l, 0x082, TRI_TEX_SIZE << 16 | TRI_TEX_SIZE);
    tri_put(&l, 0x083, 0);  // nearest, clamp to the edge
    tri_put(&l, 0x084, 0);
    tri_put(&l, 0x085, (TRI_TEX_RGBA8_VA - TRI_VRAM_PA_OFFSET) / 8);
    tri_put(&l, 0x08E, 0);
    tri_put_combiner(&l, 1);
    tri_put(&l, 0x25E, 0);
    tri_put(&l, 0x228, 6);
    tri_put(&l, 0x22A, 0);
    tri_put(&l, 0x22E, 1);
    tri_put(&l, 0x010, 0x12345678);
    while (l.n % 4) tri_put(&l, 0x010, 0x12345678);
    return l.n * 4;
}

u32 build_second(u32* words) {
    TriList l = {words, 0};
    tri_put(&l, 0x228, 6);
    tri_put(&l, 0x22A, 6);
    tri_put(&l, 0x22E, 1);
    tri_put(&l, 0x010, 0x12345678);
    while (l.n % 4) tri_put(&l, 0x010, 0x12345678);
    return l.n * 4;
}

// The second target for the draw that samples the first one: an RGBA8
// buffer of the same size in VRAM, away from the others.
constexpr u32 second_colour_va = 0x1F200000;

// The first target, TRI_COLOUR_VA, as unit 0's texture (240 x 400 RGBA8,
// laid out in tiles as the buffer is), the second target drawn into, and
// the second quad's draw.
void put_sample_first_target(TriList* l) {
    tri_put(l, 0x11D, (second_colour_va - TRI_VRAM_PA_OFFSET) / 8);
    tri_put(l, 0x082, TRI_WIDTH << 16 | TRI_HEIGHT);
    tri_put(l, 0x085, (TRI_COLOUR_VA - TRI_VRAM_PA_OFFSET) / 8);
    tri_put(l, 0x228, 6);
    tri_put(l, 0x22A, 6);
    tri_put(l, 0x22E, 1);
    tri_put(l, 0x010, 0x12345678);
    while (l->n % 4) tri_put(l, 0x010, 0x12345678);
}

u32 build_sample_first_target(u32* words) {
    TriList l = {words, 0};
    put_sample_first_target(&l);
    return l.n * 4;
}

// The first list and then the sampling draw, in one list.
u32 build_both(u32* words) {
    TriList l = {words, build_first(words) / 4};
    put_sample_first_target(&l);
    return l.n * 4;
}

void run_list(const u32* words, u32 bytes) {
    std::memcpy(guest(list_va, bytes), words, bytes);
    pica_run_list(nullptr, list_va, bytes);
}

// The colour buffer's pixel at window (x, y) as R | G << 8 | B << 16 | A << 24.
u32 pixel(u32 x, u32 y) {
    const u8* p = guest(TRI_COLOUR_VA, TRI_BUFFER_BYTES) + 4 * sw_pixel_index(x, y, TRI_WIDTH, TRI_HEIGHT);
    return u32(p[3]) | u32(p[2]) << 8 | u32(p[1]) << 16 | u32(p[0]) << 24;
}

// The texel that the pixel of a quad at (dx, dy) from its corner samples:
// column dx / 4, and row dy / 4 of the sample space, which is layout row 15
// minus it.
u32 texel_of(u32 (*texel)(u32, u32), u32 dx, u32 dy) {
    return texel(dx / 4, TRI_TEX_SIZE - 1 - dy / 4);
}

u32 first_texel(u32 x, u32 y) {
    return tri_texel(x, y);
}

// The game's rewrite: every colour channel turned over, alpha kept.
u32 second_texel(u32 x, u32 y) {
    return tri_texel(x, y) ^ 0x00FFFFFF;
}

void put_texture(u32 (*texel)(u32, u32)) {
    u8* out = guest(TRI_TEX_RGBA8_VA, TRI_TEX_RGBA8_BYTES);
    ASSERT_NE(out, nullptr);
    for (u32 y = 0; y < TRI_TEX_SIZE; y++)
        for (u32 x = 0; x < TRI_TEX_SIZE; x++) {
            const u32 c = texel(x, y);
            u8* p = out + 4 * tri_tile_index(TRI_TEX_SIZE, x, y);
            p[0] = u8(c >> 24);
            p[1] = u8(c >> 16);
            p[2] = u8(c >> 8);
            p[3] = u8(c);
        }
}

class DrawSoft : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(guest_mem_reserve(), 0);
        std::memset(&pica_regs, 0, sizeof pica_regs);
        pica_list_test_reset();
        pica_draw_test_reset();
        pica_hw_test_reset();
        pica_hw_set_renderers({nullptr, nullptr});
        pica_draw_set_raster(nullptr);
        PicaCalls calls{};
        calls.draw = pica_draw;
        calls.draw_flush = pica_draw_flush;
        calls.hw_select = pica_hw_select;
        pica_set_calls(calls);
        u32* colour = reinterpret_cast<u32*>(guest(TRI_COLOUR_VA, TRI_BUFFER_BYTES));
        ASSERT_NE(colour, nullptr);
        std::fill(colour, colour + TRI_BUFFER_BYTES / 4, 0u);
        put_vertices();
    }
    void TearDown() override { pica_list_test_reset(); }
};

TEST_F(DrawSoft, ATextureRewrittenBetweenTwoDrawsSamplesAnewInTheSecond) {
    std::vector<u32> first(1024), second(64);
    const u32 first_bytes = build_first(first.data());
    const u32 second_bytes = build_second(second.data());
    put_texture(first_texel);
    run_list(first.data(), first_bytes);
    put_texture(second_texel);
    run_list(second.data(), second_bytes);

    struct Quad {
        u32 x;
        u32 (*texel)(u32, u32);
        const char* name;
    };
    const Quad quads[2] = {{quad_x[0], first_texel, "first"}, {quad_x[1], second_texel, "second"}};
    for (const Quad& q : quads) {
        int bad = 0;
        std::set<u32> colours;
        // The pixels a whole pixel inside the quad's edges: the vertex
        // program's matrix is not exact, so the edges lie a little off the
        // pixel boundaries.
        for (u32 dy = 1; dy + 1 < quad_side; dy++)
            for (u32 dx = 1; dx + 1 < quad_side; dx++) {
                const u32 got = pixel(q.x + dx, quad_y + dy), want = texel_of(q.texel, dx, dy);
                colours.insert(got);
                if (got != want && bad++ < 4)
                    ADD_FAILURE() << q.name << " quad at (" << dx << ", " << dy << "): " << std::hex << got
                                  << ", the texel " << want;
            }
        EXPECT_EQ(bad, 0) << q.name << " quad: pixels that are not their texel";
        EXPECT_GT(colours.size(), 100u) << q.name << " quad: the texture's texels should show";
    }
    // Nothing is drawn between or beside the quads.
    EXPECT_EQ(pixel(quad_x[0] + quad_side + 10, quad_y + 10), 0u);
    EXPECT_EQ(pixel(quad_x[1] + quad_side + 10, quad_y + 10), 0u);
}

}  // namespace

namespace {

std::vector<u8> bytes_at(u32 address, u32 length) {
    const u8* p = guest(address, length);
    return std::vector<u8>(p, p + length);
}

GxCommand gx(u32 id, std::initializer_list<u32> words) {
    GxCommand c{};
    c.words[0] = id;
    u32 i = 1;
    for (u32 w : words) c.words[i++] = w;
    return c;
}

TEST_F(DrawSoft, ADisplayTransferAfterTheListReadsItsDrawnPicture) {
    std::vector<u32> first(1024);
    const u32 bytes = build_first(first.data());
    put_texture(first_texel);
    std::memcpy(guest(list_va, bytes), first.data(), bytes);
    u8* frame = guest(TRI_TOP_FB_VA, TRI_TOP_FB_BYTES);
    ASSERT_NE(frame, nullptr);
    std::memset(frame, 0x55, TRI_TOP_FB_BYTES);

    // As the GX queue runs them: the list, then the transfer of its target
    // (tiled RGBA8 in, linear RGB8 out).
    EXPECT_EQ(gx_execute(gx(gx_cmd_list, {list_va, bytes}), nullptr).first, gsp_irq_list);
    // The list's interrupt is raised now: its quad is in the colour buffer.
    int missing = 0;
    for (u32 dy = 1; dy + 1 < quad_side; dy++)
        for (u32 dx = 1; dx + 1 < quad_side; dx++)
            missing += pixel(quad_x[0] + dx, quad_y + dy) != texel_of(first_texel, dx, dy);
    EXPECT_EQ(missing, 0) << "quad pixels not drawn when the list's command ends";
    const u32 size = TRI_WIDTH | TRI_HEIGHT << 16;
    EXPECT_EQ(gx_execute(gx(gx_cmd_transfer, {TRI_COLOUR_VA, TRI_TOP_FB_VA, size, size, 1u << 12}), nullptr).first,
              gsp_irq_transfer);

    int bad = 0;
    for (u32 dy = 1; dy + 1 < quad_side; dy++)
        for (u32 dx = 1; dx + 1 < quad_side; dx++) {
            // Window row y is memory row H - 1 - y; RGB8 lies B, G, R.
            const u32 x = quad_x[0] + dx, row = TRI_HEIGHT - 1 - (quad_y + dy);
            const u8* p = frame + 3 * (row * TRI_WIDTH + x);
            const u32 got = u32(p[2]) | u32(p[1]) << 8 | u32(p[0]) << 16;
            const u32 want = texel_of(first_texel, dx, dy) & 0xFFFFFF;
            if (got != want && bad++ < 4)
                ADD_FAILURE() << "frame buffer at quad pixel (" << dx << ", " << dy << "): " << std::hex << got
                              << ", the texel " << want;
        }
    EXPECT_EQ(bad, 0) << "the transfer should show the list's quad";
}

TEST_F(DrawSoft, ADrawSamplingTheTargetDrawnBeforeItInTheSameListSeesThatDraw) {
    put_texture(first_texel);
    auto second_target = [] {
        u8* p = guest(second_colour_va, TRI_BUFFER_BYTES);
        std::memset(p, 0, TRI_BUFFER_BYTES);
    };
    auto first_target = [] { std::memset(guest(TRI_COLOUR_VA, TRI_BUFFER_BYTES), 0, TRI_BUFFER_BYTES); };

    // The reference: the two draws in lists of their own, so that the first
    // is in memory before the second starts.
    std::vector<u32> first(1024), sampling(64), both(1024 + 64);
    const u32 first_bytes = build_first(first.data());
    const u32 sampling_bytes = build_sample_first_target(sampling.data());
    const u32 both_bytes = build_both(both.data());
    second_target();
    run_list(first.data(), first_bytes);
    run_list(sampling.data(), sampling_bytes);
    const std::vector<u8> want = bytes_at(second_colour_va, TRI_BUFFER_BYTES);

    // The second quad shows the first target shrunk, with the first quad in
    // it: many of the texture's colours, not the cleared buffer alone.
    std::set<u32> colours;
    for (u32 dy = 0; dy < quad_side; dy++)
        for (u32 dx = 0; dx < quad_side; dx++) {
            const u8* p = want.data() + 4 * sw_pixel_index(quad_x[1] + dx, quad_y + dy, TRI_WIDTH, TRI_HEIGHT);
            colours.insert(u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24);
        }
    ASSERT_GT(colours.size(), 20u) << "the reference should show the first quad";

    for (int parts : {0, 1, -1}) {
        SCOPED_TRACE(parts);
        first_target();
        second_target();
        sw_raster_set_parts(parts);
        run_list(both.data(), both_bytes);
        sw_raster_set_parts(0);
        EXPECT_TRUE(bytes_at(second_colour_va, TRI_BUFFER_BYTES) == want)
            << "the second target differs from the draws made in lists of their own";
    }
}

}  // namespace

namespace {

// A hardware renderer that starts between the two draws of one list: when
// it is handed the second, the first (drawn by the software rasteriser) is
// in the colour buffer.
int g_draws_made = 0, g_hw_draws = 0, g_first_quad_missing = -1;

int first_quad_missing() {
    int missing = 0;
    for (u32 dy = 1; dy + 1 < quad_side; dy++)
        for (u32 dx = 1; dx + 1 < quad_side; dx++)
            missing += pixel(quad_x[0] + dx, quad_y + dy) != texel_of(first_texel, dx, dy);
    return missing;
}

const PicaRendererOps late_renderer = [] {
    PicaRendererOps o{};
    o.prefix = "test";
    o.init = [] { return 0; };
    o.draw = [](const PicaVertex*, const u32*, const u32*, u32, const u32*, u32, u32) {
        g_hw_draws++;
        g_first_quad_missing = first_quad_missing();
    };
    return o;
}();

void draw_then_take_over(int indexed) {
    if (g_draws_made++ == 1) {
        pica_hw_test_reset();
        pica_hw_set_renderers({nullptr, &late_renderer});
    }
    pica_draw(indexed);
}

TEST_F(DrawSoft, ARendererTakingOverMidListFindsTheSoftwareDrawsInMemory) {
    PicaCalls calls{};
    calls.draw = draw_then_take_over;
    calls.draw_flush = pica_draw_flush;
    calls.hw_select = pica_hw_select;
    pica_set_calls(calls);
    std::vector<u32> words(1024 + 64);
    TriList l = {words.data(), build_first(words.data()) / 4};
    l.n += build_second(words.data() + l.n) / 4;
    put_texture(first_texel);
    run_list(words.data(), l.n * 4);
    EXPECT_EQ(g_hw_draws, 1) << "the second draw goes to the renderer";
    EXPECT_EQ(g_first_quad_missing, 0) << "first quad pixels not in memory when the renderer took over";
    pica_hw_set_renderers({nullptr, nullptr});
    pica_hw_test_reset();
}

}  // namespace
