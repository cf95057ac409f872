// The software rasteriser's register-write fixtures, shared with the
// hardware renderers' tests: each plays register writes into a command list
// and gives the shaded vertices of every draw it makes, into the 64x64
// RGBA8 colour buffer and D24S8 depth buffer of sw_test_support.h.
#pragma once
#include <functional>
#include <ostream>
#include <vector>

#include "pica/pica_test_support.h"
#include "sw_test_support.h"
#include "sw_textured_scene.h"

namespace sw_fixtures {

using namespace sw_test;

constexpr u32 list_va = 0x14100000;  // FCRAM, where the list is read from

// A fixture: register writes, and the shaded vertices of each draw it makes
// (the front end is not part of this test, so the vertices come ready).
struct Player {
    pica_test::ListBuilder list;
    std::vector<std::vector<PicaVertex>> draws;

    void reg(u32 r, u32 value) { list.cmd(r, {value}); }
    void draw(std::vector<PicaVertex> vertices, u32 topology = sw_topology_list) {
        reg(pica_reg_topology, topology << 8);
        reg(pica_reg_vertex_count, u32(vertices.size()));
        draws.push_back(std::move(vertices));
        reg(pica_reg_draw_arrays, 1);
    }
    // The plain draw's registers (sw_test::plain_regs) as writes.
    void plain() {
        PicaRegs r;
        plain_regs(&r);
        for (u32 i = 0; i < pica_reg_count; i++)
            if (r.reg[i]) reg(i, r.reg[i]);
    }
};

struct Fixture {
    const char* name;
    std::function<void(Player&)> play;
};

// Test names print the fixture's name, not its bytes.
inline void PrintTo(const Fixture& f, std::ostream* out) {
    *out << f.name;
}

inline PicaVertex flat(f32 x, f32 y, f32 d, u32 rgba) {
    return at(x, y, d, f32(rgba >> 24 & 0xFF) / 255, f32(rgba >> 16 & 0xFF) / 255, f32(rgba >> 8 & 0xFF) / 255,
              f32(rgba & 0xFF) / 255);
}

inline std::vector<PicaVertex> tri(f32 x0, f32 y0, f32 x1, f32 y1, f32 x2, f32 y2, f32 d, u32 rgba) {
    return {flat(x0, y0, d, rgba), flat(x1, y1, d, rgba), flat(x2, y2, d, rgba)};
}

inline std::vector<PicaVertex> quad(f32 x0, f32 y0, f32 x1, f32 y1, f32 d, u32 rgba) {
    return {flat(x0, y0, d, rgba), flat(x1, y0, d, rgba), flat(x1, y1, d, rgba),
            flat(x0, y0, d, rgba), flat(x1, y1, d, rgba), flat(x0, y1, d, rgba)};
}

// A strip of four quads across the target, one for each value a table row
// gives, at window y from y0 to y0 + 12.
template <typename Row>
void rows(Player& p, const std::vector<Row>& table, std::function<void(Player&, const Row&, f32, f32)> one) {
    f32 y = 2;
    for (const Row& r : table) {
        one(p, r, y, y + 6);
        y += 8;
    }
}

inline const std::vector<Fixture>& fixtures() {
    static const std::vector<Fixture> all = {
        {"shared_edges",
         [](Player& p) {
             p.plain();
             // Additive quarter-intensity triangles: a pixel drawn twice
             // shows twice as bright, a missed one stays black. A square on
             // pixel centres, one off them, and a fan of six about a point.
             p.reg(0x100, 1 << 8);
             p.reg(0x101, 1 << 16 | 1 << 20 | 1 << 24 | 1 << 28);
             p.draw(quad(4.5f, 4.5f, 28.5f, 28.5f, 0, 0x40404040));
             p.draw(quad(33.3f, 3.7f, 61.1f, 29.9f, 0, 0x40404040));
             // A hexagon's corners about (32, 47), closed.
             const f32 hex[7][2] = {{45.4f, 51.1f}, {33.3f, 61.0f}, {18.6f, 55.1f}, {18.6f, 42.9f},
                                    {30.7f, 33.0f}, {45.4f, 38.9f}, {45.4f, 51.1f}};
             std::vector<PicaVertex> fan = {flat(32, 47, 0, 0x40404040)};
             for (const auto& c : hex) fan.push_back(flat(c[0], c[1], 0, 0x40404040));
             p.draw(fan, sw_topology_fan);
         }},
        {"degenerate",
         [](Player& p) {
             p.plain();
             // Collinear, two corners the same, all three the same, and a
             // sliver thinner than a pixel beside them.
             p.draw(tri(2, 2, 30, 30, 60, 60, 0, 0xFF0000FF));
             p.draw(tri(5, 40, 5, 40, 50, 45, 0, 0x00FF00FF));
             p.draw(tri(20, 20, 20, 20, 20, 20, 0, 0x0000FFFF));
             p.draw(tri(2, 10.2f, 62, 10.6f, 2, 10.4f, 0, 0xFFFF00FF));
         }},
        {"cull_modes",
         [](Player& p) {
             p.plain();
             // Each mode over a row: a counter-clockwise triangle on the left,
             // a clockwise one on the right.
             for (u32 mode = 0; mode < 4; mode++) {
                 const f32 y = 2 + 16 * f32(mode);
                 p.reg(0x040, mode);
                 p.draw(tri(2, y, 28, y, 2, y + 13, 0, 0xFF8000FF));
                 p.draw(tri(34, y, 34, y + 13, 60, y, 0, 0x0080FFFF));
             }
         }},
        {"scissor",
         [](Player& p) {
             p.plain();
             p.reg(0x065, 1);
             p.reg(0x066, 10 | 20 << 16);
             p.reg(0x067, 30 | 40 << 16);
             p.draw(tri(0, 0, 64, 8, 20, 64, 0, 0x20C020FF));
             p.reg(0x065, 3);
             p.reg(0x066, 40 | 2 << 16);
             p.reg(0x067, 60 | 12 << 16);
             p.draw(quad(0, 0, 64, 64, 0.5f, 0xC02020FF));
         }},
        {"depth",
         [](Player& p) {
             p.plain();
             // Depth written on the first draw; then each function of the
             // table over a band of its own, against a ramp of stored depths.
             p.reg(pica_reg_depth_colour_mask, 0xF00 | 1 << 12 | 1 | 1 << 4);
             std::vector<PicaVertex> ramp = {flat(0, 0, 0, 0x202020FF),   flat(64, 0, 1, 0x202020FF),
                                             flat(64, 64, 1, 0x202020FF), flat(0, 0, 0, 0x202020FF),
                                             flat(64, 64, 1, 0x202020FF), flat(0, 64, 0, 0x202020FF)};
             p.draw(ramp);
             for (u32 func = 0; func < 8; func++) {
                 p.reg(pica_reg_depth_colour_mask, 0xF00 | 1 | func << 4);
                 const f32 y = 8 * f32(func);
                 p.draw(quad(0, y + 1, 64, y + 7, 0.5f, 0xFF000000 | (func * 32) << 8 | 0xFF));
             }
         }},
        {"depth_clamp",
         [](Player& p) {
             p.plain();
             // A depth scale of -2 and offset of -0.5: depths run from -0.5 to
             // 1.5 and are clamped; then depth proportional to w.
             p.reg(0x04D, f24(-2.0f));
             p.reg(0x04E, f24(-0.5f));
             p.reg(pica_reg_depth_colour_mask, 0xF00 | 1 << 12 | 1 | 1 << 4);
             p.draw({flat(0, 0, 0, 0x8080FFFF), flat(64, 0, 1, 0x8080FFFF), flat(0, 32, 0, 0x8080FFFF)});
             p.reg(0x04D, f24(-1.0f));
             p.reg(0x04E, f24(0.0f));
             p.reg(0x06D, 0);
             p.draw(
                 {at(0, 34, 0.25f, 1, 1, 0, 1, 1), at(64, 34, 0.25f, 1, 1, 0, 1, 4), at(0, 64, 0.25f, 1, 1, 0, 1, 1)});
         }},
        {"alpha_test",
         [](Player& p) {
             p.plain();
             // A horizontal alpha ramp under each function with reference
             // 128.
             for (u32 func = 0; func < 8; func++) {
                 p.reg(0x104, 1 | func << 4 | 128 << 8);
                 const f32 y = 8 * f32(func);
                 p.draw({at(0, y + 1, 0, 1, 1, 1, 0), at(64, y + 1, 0, 1, 1, 1, 1), at(64, y + 7, 0, 1, 1, 1, 1),
                         at(0, y + 1, 0, 1, 1, 1, 0), at(64, y + 7, 0, 1, 1, 1, 1), at(0, y + 7, 0, 1, 1, 1, 0)});
             }
         }},
        {"stencil",
         [](Player& p) {
             p.plain();
             // Mark a disc-like octagon into the stencil with replace, then
             // draw only where it is (equal) and where it is not (not equal),
             // with each operation on a band of its own.
             p.reg(pica_reg_stencil_test, 1 | 1 << 4 | 0xFF << 8 | 0x80 << 16 | 0xFFu << 24);
             p.reg(pica_reg_stencil_op, 2 << 8);
             p.reg(0x113, 0);  // stencil only
             // An octagon's corners about (32, 32), closed.
             const f32 corners[9][2] = {{52, 32},       {46.1f, 46.1f}, {32, 52},       {17.9f, 46.1f}, {12, 32},
                                        {17.9f, 17.9f}, {32, 12},       {46.1f, 17.9f}, {52, 32}};
             std::vector<PicaVertex> oct = {flat(32, 32, 0, 0)};
             for (const auto& c : corners) oct.push_back(flat(c[0], c[1], 0, 0));
             p.draw(oct, sw_topology_fan);
             p.reg(0x113, 0xF);
             p.reg(pica_reg_stencil_test, 1 | 2 << 4 | 0 << 8 | 0x80 << 16 | 0xFFu << 24);
             p.reg(pica_reg_stencil_op, 0);
             p.draw(quad(0, 32, 64, 64, 0, 0x00FF00FF));
             p.reg(pica_reg_stencil_test, 1 | 3 << 4 | 0 << 8 | 0x80 << 16 | 0xFFu << 24);
             p.draw(quad(0, 32, 64, 64, 0, 0xFF0000FF));
             // The operations 0-7 on the depth-pass path over the bottom half,
             // a band each, and a depth-fail band with "never".
             for (u32 op = 0; op < 8; op++) {
                 p.reg(pica_reg_stencil_test, 1 | 1 << 4 | 0xFF << 8 | 0x40 << 16 | 0xFFu << 24);
                 p.reg(pica_reg_stencil_op, op << 8);
                 const f32 x = 8 * f32(op);
                 p.draw(quad(x, 0, x + 8, 14, 0, 0x808080FF));
             }
             p.reg(pica_reg_stencil_op, 4 << 4);
             p.reg(pica_reg_depth_colour_mask, 0xF00 | 1 | 0 << 4);
             p.draw(quad(0, 16, 64, 24, 0, 0x808080FF));
         }},
        {"blend",
         [](Player& p) {
             p.plain();
             // A Gouraud background, then each equation over a band with
             // source alpha / one minus source alpha, and the other factors
             // against a constant colour.
             p.draw({at(0, 0, 0, 1, 0, 0, 1), at(64, 0, 0, 0, 1, 0, 0.5f), at(64, 64, 0, 0, 0, 1, 0),
                     at(0, 0, 0, 1, 0, 0, 1), at(64, 64, 0, 0, 0, 1, 0), at(0, 64, 0, 1, 1, 1, 0.25f)});
             p.reg(0x100, 1 << 8);
             p.reg(0x103, 0x80402010);
             for (u32 eq = 0; eq < 5; eq++) {
                 p.reg(0x101, eq | eq << 8 | 6 << 16 | 7 << 20 | 6 << 24 | 7 << 28);
                 const f32 y = 4 * f32(eq);
                 p.draw(quad(0, y, 64, y + 3, 0, 0x3060C0A0));
             }
             for (u32 f = 0; f < 16; f++) {
                 p.reg(0x101, 0 | 0 << 8 | f << 16 | (15 - f) << 20 | f << 24 | (15 - f) << 28);
                 const f32 x = 4 * f32(f);
                 p.draw(quad(x, 22, x + 3, 62, 0, 0xA0503070));
             }
         }},
        {"logic_ops",
         [](Player& p) {
             p.plain();
             p.draw(quad(0, 0, 64, 64, 0, 0x336699CC));
             // Clear, copy, no-op and a copy-drawn op, each with full and
             // partial write masks.
             const u32 ops[4] = {0, 3, 6, 9};
             const u32 masks[4] = {0xF, 0x5, 0xA, 0x8};
             for (u32 i = 0; i < 4; i++)
                 for (u32 j = 0; j < 4; j++) {
                     p.reg(0x102, ops[i]);
                     p.reg(pica_reg_depth_colour_mask, masks[j] << 8);
                     p.draw(quad(16 * f32(i) + 1, 16 * f32(j) + 1, 16 * f32(i) + 15, 16 * f32(j) + 15, 0, 0xF0E0D0C0));
                 }
         }},
        {"textured_quads",
         [](Player& p) {
             // The scene the OpenGL comparison draws too: four quads of an
             // RGBA8 texture times a flat colour, in four wrap modes and
             // filters, the last in perspective.
             put_textured_texture();
             p.plain();
             for (const TexturedQuad& q : textured_quads()) {
                 PicaRegs r{};
                 textured_regs(&r, q);
                 for (u32 reg : {0x080u, 0x081u, 0x082u, 0x083u, 0x085u, 0x08Eu, 0x0C0u, 0x0C1u, 0x0C2u})
                     p.reg(reg, r.reg[reg]);
                 p.draw(textured_vertices(q));
             }
         }},
        {"gouraud_perspective",
         [](Player& p) {
             p.plain();
             // The depth buffer starts at 0: "greater" keeps the deeper.
             p.reg(pica_reg_depth_colour_mask, 0xF00 | 1 << 12 | 1 | 6 << 4);
             p.draw({at(2, 2, 0.2f, 1, 0, 0, 1, 1), at(62, 6, 0.8f, 0, 1, 0, 1, 4), at(30, 62, 0.5f, 0, 0, 1, 1, 2)});
             p.draw({at(0, 40, 0.5f, 1, 1, 0, 1, 1), at(64, 30, 0.1f, 0, 1, 1, 1, 1), at(40, 64, 0.9f, 1, 0, 1, 1, 1)});
         }},
    };
    return all;
}

}  // namespace sw_fixtures
