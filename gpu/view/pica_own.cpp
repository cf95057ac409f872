// The runtime's own shapes in the top screen's picture: the backdrop behind
// the touch screen's picture, the pull-up control, the title prompt's
// backdrop, the touch marker and the HUD's depth reset. They are drawn
// through the emulated PICA itself (a fixed pass-through vertex program,
// a fixed fragment state and immediate-mode vertices written as register
// writes), so that every renderer draws them as it draws the game. The
// caller saves the PICA state before and restores it after.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "gpu/pica/pica_list.h"
#include "gpu/view/pica_view_internal.h"
#include "platform/clock.h"

TouchPlacement pica_placement = {0, 0, 1, 1};

namespace {

constexpr u32 reg_imm_data0 = pica_reg_fixed_data_first;  // 0x233-0x235: one attribute in three words
constexpr u32 reg_depth_mode = 0x06D;
constexpr u32 topology_bits = 0x300;
constexpr u32 imm_start = 0xF;  // 0x232: immediate-mode vertex data follows
constexpr u32 f24_one = 0x3F0000;
constexpr u32 clear_depth_z = 0xBEFF7C;  // float24, just inside the far end

struct OwnWrite {
    u16 reg;
    u32 value;
};

// The vertex side of every own draw, written in this order: the program
// (copy input 0 to output 0 and input 1 to output 1, end) in the last
// words of program memory, two four-float inputs, the outputs position and
// colour, the top screen's viewport, no scissor, depth as -z.
constexpr OwnWrite vertex_state[] = {
    {0x2CB, 0xFFA},      {0x2CC, 0x4C00007F}, {0x2CC, 0x4C20107F}, {0x2CC, 0x88000000}, {0x2D5, 127},
    {0x2D6, 0x6C36F},    {0x2BA, 0x7FFF0FFA}, {0x2B9, 0xA0000001}, {0x2BB, 0x76543210}, {0x2BC, 0xFEDCBA98},
    {0x242, 1},          {0x201, 0xFF},       {0x202, 0x10000000}, {0x04F, 2},          {0x050, 0x03020100},
    {0x051, 0x0B0A0908}, {0x052, 0x1F1F1F1F}, {0x053, 0x1F1F1F1F}, {0x054, 0x1F1F1F1F}, {0x055, 0x1F1F1F1F},
    {0x056, 0x1F1F1F1F}, {0x2BD, 3},          {0x229, 0},          {0x041, 0x45E000},   {0x043, 0x469000},
    {0x068, 0},          {0x065, 0},          {0x04D, 0xBF0000},   {0x04E, 0},
};

// The fragment side of a shape: the vertex colour blended over the picture
// by its alpha, no depth, no texture, lighting or fog. Combiner stage 0
// replaces with the primary colour; stages 1-5 pass the previous result on.
constexpr OwnWrite colour_state[] = {
    {0x040, 0},          {0x080, 0}, {0x08F, 0}, {0x0E0, 0},     {0x0C0, 0},
    {0x0C1, 0},          {0x0C2, 0}, {0x0C3, 0}, {0x0C4, 0},     {0x0C8, 0x000F000F},
    {0x0C9, 0},          {0x0CA, 0}, {0x0CB, 0}, {0x0CC, 0},     {0x0D0, 0x000F000F},
    {0x0D1, 0},          {0x0D2, 0}, {0x0D3, 0}, {0x0D4, 0},     {0x0D8, 0x000F000F},
    {0x0D9, 0},          {0x0DA, 0}, {0x0DB, 0}, {0x0DC, 0},     {0x0F0, 0x000F000F},
    {0x0F1, 0},          {0x0F2, 0}, {0x0F3, 0}, {0x0F4, 0},     {0x0F8, 0x000F000F},
    {0x0F9, 0},          {0x0FA, 0}, {0x0FB, 0}, {0x0FC, 0},     {0x100, 0xE40100},
    {0x101, 0x01760000}, {0x104, 0}, {0x105, 0}, {0x107, 0xF00}, {0x112, 0xF},
    {0x113, 0xF},        {0x114, 0}, {0x115, 0},
};

// The fragment side of the HUD's depth reset: depth written everywhere
// (test "always"), no colour.
constexpr OwnWrite depth_state[] = {
    {0x040, 0}, {0x080, 0},      {0x08F, 0}, {0x0E0, 0}, {0x100, 0xE40000}, {0x104, 0},
    {0x105, 0}, {0x107, 0x1011}, {0x112, 0}, {0x113, 0}, {0x114, 3},        {0x115, 3},
};

// The longest ring the shapes draw, in segments of six vertices.
constexpr u32 ring_segment_limit = 64;
constexpr u32 ring_vertex_limit = 6 * ring_segment_limit;
static_assert(pica_pull_ring_segments <= ring_segment_limit && pica_marker_ring_segments <= ring_segment_limit,
              "the shapes' rings fit the vertex arrays");
constexpr u32 title_points_per_corner = 7;
static_assert(4 * title_points_per_corner == pica_title_outline_points, "seven points on each corner");
constexpr u32 title_vertices = pica_title_outline_points * 3 + pica_title_outline_points * 6;

f64 host_clock() {
    return plat::monotonic_seconds();
}
f64 (*g_clock)() = host_clock;

void write_all(const OwnWrite* writes, u32 n) {
    for (u32 i = 0; i < n; i++) pica_reg_write_full(writes[i].reg, writes[i].value);
}

template <u32 n>
void write_all(const OwnWrite (&writes)[n]) {
    write_all(writes, n);
}

// Triangle lists, then immediate-mode vertices.
void start_vertices() {
    pica_reg_write_full(pica_reg_topology, pica_regs.reg[pica_reg_topology] & ~topology_bits);
    pica_reg_write_full(pica_reg_fixed_index, imm_start);
}

void own_state() {
    write_all(vertex_state);
    write_all(colour_state);
    start_vertices();
}

// The pending vertices drawn as one triangle list.
void end_batch() {
    pica_reg_write_full(pica_reg_imm_draw, 1);
    pica_reg_write_full(pica_reg_imm_draw, 0);
}

// One attribute of four float24 values, packed most significant first.
void attr_bits(u32 a, u32 b, u32 c, u32 d) {
    pica_reg_write_full(reg_imm_data0, (d << 8) | (c >> 16));
    pica_reg_write_full(reg_imm_data0 + 1, (c << 16) | (b >> 8));
    pica_reg_write_full(reg_imm_data0 + 2, (b << 24) | a);
}

// A touch point placed in the top buffer, moved by (dx, dy) buffer pixels,
// in clip units of the top screen's 240 x 400 viewport.
void touch_to_clip(f32 u, f32 v, f32 dx, f32 dy, f32* out) {
    const TouchPlacement& p = pica_placement;
    const f32 x = (240 - v) * p.scale_x + p.offset_x + dx;
    const f32 y = (320 - u) * p.scale_y + p.offset_y + dy;
    out[0] = x / 120 - 1;
    out[1] = y / 200 - 1;
}

void ring(f32 cu, f32 cv, f32 r1, f32 r2, u32 segments, const f32 colour[4], f32 dx, f32 dy) {
    if (!(colour[3] > 0) || segments == 0) return;
    segments = std::min(segments, ring_segment_limit);
    f32 positions[2 * ring_vertex_limit];
    f32* p = positions;
    auto point = [&](f32 r, f32 a) {
        touch_to_clip(cu + r * std::cos(a), cv + r * std::sin(a), dx, dy, p);
        p += 2;
    };
    const f32 step = 2 * std::numbers::pi_v<f32> / f32(segments);
    for (u32 k = 0; k < segments; k++) {
        const f32 a0 = step * f32(k), a1 = step * f32(k + 1);
        point(r1, a0);
        point(r2, a0);
        point(r2, a1);
        point(r1, a0);
        point(r2, a1);
        point(r1, a1);
    }
    pica_own_triangles(positions, 6 * segments, colour, false);
}

// The 28 points of a rounded box's outline: seven on each corner's quarter
// circle of radius r around the corner's centre inset by c, corner after
// corner around the box.
void outline(const f32 box[4], f32 c, f32 r, f32 (*points)[2]) {
    const f32 u0 = box[0], u1 = box[1], v0 = box[2], v1 = box[3];
    const f32 centres[4][2] = {{u1 - c, v0 + c}, {u1 - c, v1 - c}, {u0 + c, v1 - c}, {u0 + c, v0 + c}};
    const f32 quarter = std::numbers::pi_v<f32> / 2, step = quarter / f32(title_points_per_corner - 1);
    for (u32 k = 0; k < 4; k++) {
        const f32 start = quarter * (f32(k) - 1);  // -90 degrees: the top right corner from the top edge
        for (u32 j = 0; j < title_points_per_corner; j++) {
            const f32 a = start + step * f32(j);
            f32* p = points[k * title_points_per_corner + j];
            p[0] = centres[k][0] + r * std::cos(a);
            p[1] = centres[k][1] + r * std::sin(a);
        }
    }
}

}  // namespace

void pica_imm_attr(f32 a, f32 b, f32 c, f32 d) {
    attr_bits(pica_f32_to_f24(a), pica_f32_to_f24(b), pica_f32_to_f24(c), pica_f32_to_f24(d));
}

void pica_own_triangles(const f32* positions, u32 n, const f32* colours, bool per_vertex) {
    own_state();
    for (u32 i = 0; i < n; i++) {
        pica_imm_attr(positions[2 * i], positions[2 * i + 1], 0, 1);
        const f32* c = per_vertex ? colours + 4 * i : colours;
        pica_imm_attr(c[0], c[1], c[2], c[3]);
    }
    end_batch();
}

void pica_own_ring(f32 cu, f32 cv, f32 r1, f32 r2, u32 segments, const f32 colour[4]) {
    ring(cu, cv, r1, r2, segments, colour, 0, 0);
}

// The two triangles over the whole view, in clip units.
constexpr f32 whole_view[12] = {-1, -1, 1, -1, 1, 1, -1, -1, 1, 1, -1, 1};

void pica_own_backdrop(f32 alpha) {
    if (!(alpha > 0)) return;
    const f32 colour[4] = {0, 0, 0, alpha};
    pica_own_triangles(whole_view, 6, colour, false);
}

void pica_own_pull_ring(const f32 circle[3]) {
    const f32 cu = circle[0], cv = circle[1], r = circle[2];
    constexpr f32 inside[4] = {0.27f, 0.15f, 0.06f, 1.0f};
    constexpr f32 band[4] = {0.8f, 0.58f, 0.17f, 1.0f};
    constexpr f32 rim[4] = {0.4f, 0.24f, 0.07f, 1.0f};
    pica_own_ring(cu, cv, 0, r - 4.5f, pica_pull_ring_segments, inside);
    pica_own_ring(cu, cv, r - 4.5f, r, pica_pull_ring_segments, band);
    pica_own_ring(cu, cv, r, r + 1.5f, pica_pull_ring_segments, rim);
}

void pica_own_title_backdrop(const f32 box[4], const f32 colour[4]) {
    if (!(colour[3] > 0)) return;
    const f32 c = std::min({6.0f, (box[1] - box[0]) / 2, (box[3] - box[2]) / 2});
    if (!(c > 0)) return;
    constexpr u32 n = pica_title_outline_points;
    f32 inner[n][2], outer[n][2];
    outline(box, c, c, inner);
    outline(box, c, c + 3, outer);
    const f32 centre[2] = {(box[0] + box[1]) / 2, (box[2] + box[3]) / 2};
    f32 positions[2 * title_vertices], colours[4 * title_vertices];
    u32 k = 0;
    auto vertex = [&](const f32* touch, f32 alpha) {
        touch_to_clip(touch[0], touch[1], 0, 0, positions + 2 * k);
        f32* out = colours + 4 * k;
        out[0] = colour[0];
        out[1] = colour[1];
        out[2] = colour[2];
        out[3] = alpha;
        k++;
    };
    const f32 a = colour[3];
    for (u32 i = 0; i < n; i++) {
        const u32 next = (i + 1) % n;
        vertex(centre, a);
        vertex(inner[i], a);
        vertex(inner[next], a);
    }
    // The soft edge: from the colour at the outline to nothing 3 units out.
    for (u32 i = 0; i < n; i++) {
        const u32 next = (i + 1) % n;
        vertex(inner[i], a);
        vertex(outer[i], 0);
        vertex(outer[next], 0);
        vertex(inner[i], a);
        vertex(outer[next], 0);
        vertex(inner[next], a);
    }
    pica_own_triangles(positions, k, colours, true);
}

void pica_own_touch_marker(const f32 point[3]) {
    const f32 cu = point[0], cv = point[1], r = point[2];
    const f64 t = g_clock();
    const f32 pulse = 1.2f + 1.2f * f32(std::sin(2 * std::numbers::pi * 0.9 * t));
    f32 dx = 0;
    const f32 dy = pica_view().element_offset(0, cu, cu, cv, cv, &dx);
    constexpr f32 glow[4] = {0.7f, 0.32f, 0.0f, 1.0f};
    constexpr f32 core[4] = {0.4f, 0.02f, 0.0f, 1.0f};
    ring(cu, cv, r + pulse - 1, r + pulse + 4, pica_marker_ring_segments, glow, dx, dy);
    ring(cu, cv, r + pulse, r + pulse + 3, pica_marker_ring_segments, core, dx, dy);
}

void pica_own_depth_clear() {
    write_all(vertex_state);
    pica_reg_write_full(reg_depth_mode, pica_regs.reg[reg_depth_mode] | 1);
    write_all(depth_state);
    start_vertices();
    for (u32 i = 0; i < 6; i++) {
        attr_bits(pica_f32_to_f24(whole_view[2 * i]), pica_f32_to_f24(whole_view[2 * i + 1]), clear_depth_z, f24_one);
        attr_bits(0, 0, 0, 0);
    }
    end_batch();
}

void pica_own_set_clock(f64 (*now)()) {
    g_clock = now ? now : host_clock;
}

void pica_own_test_reset() {
    g_clock = host_clock;
    pica_placement = {0, 0, 1, 1};
}
