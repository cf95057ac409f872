// The CPU probes of small draws (wide.h, game/view.h): the command processor
// asks them before it draws, to tell the game's fades and dims, and frame
// interpolation asks which draws are fades. A probe shades at most six
// vertices.
#include <algorithm>
#include <array>

#include "game/view.h"
#include "game/view/wide.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vs.h"
#include "gpu/pica/pica_vtx.h"

namespace {

constexpr u32 probe_min = 3, probe_max = 6;
constexpr f32 top_half_h = 200, touch_half_h = 160;
constexpr f32 covers_edge = 0.99f;
constexpr f32 fade_colour_below = 0.05f, touch_dim_alpha_above = 0.995f;
constexpr u32 reg_stage3_constant = 0x0DB;

// The game's own dim (8 x 8 I4) and the world's circle (128 x 128 A4).
constexpr u32 dim_signature = 0xdc38d7a7;
constexpr u32 circle_signatures[2] = {0xed7fc8ed, 0x0d7b4b9f};
constexpr u32 format_i4 = 10, format_a4 = 11;
constexpr u32 dim_fade_vertices = 24;

// Vertex indices already taken in this probe: a stamp a 16-bit index, one
// generation a probe.
constexpr u32 stamp_count = 65536;
struct Stamps {
    std::array<u32, stamp_count> at{};
    u32 generation = 0;
};
Stamps g_stamps;

u32 next_generation() {
    if (++g_stamps.generation == 0) {
        g_stamps.at.fill(0);
        g_stamps.generation = 1;
    }
    return g_stamps.generation;
}

f32 f24(u32 word) {
    return pica_f24_to_f32(word & 0xFFFFFF);
}

bool is_dim(const WideTexture& t) {
    return t.on && t.width == 8 && t.height == 8 && t.format == format_i4;
}

// The dim's texture on a viewport of half height h, drawn with at most six
// vertices (the signature last: it reads the texture).
bool dim_draw(f32 half_height) {
    const u32* r = pica_regs.reg;
    if (pica_input.imm_draw || f24(r[pica_reg_viewport_half_w]) != 120 ||
        f24(r[pica_reg_viewport_half_h]) != half_height || r[pica_reg_vertex_count] > probe_max)
        return false;
    WideTexture t = embr_wide_texture0();
    return is_dim(t) && t.signature() == dim_signature;
}

}  // namespace

int embr_wide_probe_draw(int indexed, f32 half_height, f32* lowest_alpha, f32* highest_colour) {
    *lowest_alpha = 1;
    *highest_colour = 0;
    const u32* r = pica_regs.reg;
    if (pica_input.imm_draw) return 0;
    if (f24(r[pica_reg_viewport_half_w]) != 120 || f24(r[pica_reg_viewport_half_h]) != half_height) return 0;
    const u32 n = r[pica_reg_vertex_count];
    if (n < probe_min || n > probe_max) return 0;
    // The distinct vertices in the order of their first use.
    const u32 generation = next_generation();
    u32 fetch[probe_max], slots[probe_max], unique = 0;
    for (u32 i = 0; i < n; i++) {
        const u32 k = pica_vtx_index(i, indexed);
        u32& stamp = g_stamps.at[k & (stamp_count - 1)];
        if (stamp == generation) continue;
        stamp = generation;
        fetch[unique] = k;
        slots[unique] = unique;
        unique++;
    }
    PicaVertex shaded[probe_max];
    pica_vs_shade({fetch, slots, &unique, shaded});
    f32 alpha = 1, colour = 0;
    f32 x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    for (u32 k = 0; k < unique; k++) {
        const PicaVertex& v = shaded[k];
        const f32 w = v.pos[3];
        if (!(w > 1e-6f)) return 0;
        const f32 x = v.pos[0] / w, y = v.pos[1] / w;
        x0 = k ? std::min(x0, x) : x;
        x1 = k ? std::max(x1, x) : x;
        y0 = k ? std::min(y0, y) : y;
        y1 = k ? std::max(y1, y) : y;
        alpha = std::min(alpha, v.colour[3]);
        colour = std::max({colour, v.colour[0], v.colour[1], v.colour[2]});
    }
    *lowest_alpha = alpha;
    *highest_colour = colour;
    return x0 <= -covers_edge && x1 >= covers_edge && y0 <= -covers_edge && y1 >= covers_edge ? 1 : 0;
}

float embr_wide_probe_fade(int indexed) {
    if (!embr_view_active()) return 0;
    f32 alpha = 1, colour = 0;
    if (!embr_wide_probe_draw(indexed, top_half_h, &alpha, &colour) || !(colour < fade_colour_below)) return 0;
    return alpha;
}

int embr_wide_probe_top_dim(int indexed) {
    if (!embr_view_active() || !dim_draw(top_half_h)) return 0;
    f32 alpha = 1, colour = 0;
    return embr_wide_probe_draw(indexed, top_half_h, &alpha, &colour);
}

int embr_wide_probe_touch_dim(int indexed) {
    if (!embr_view_active() || !dim_draw(touch_half_h)) return 0;
    f32 alpha = 1, colour = 0;
    if (!embr_wide_probe_draw(indexed, touch_half_h, &alpha, &colour) || !(alpha > touch_dim_alpha_above)) return 0;
    return (pica_regs.reg[reg_stage3_constant] >> 24) == 255 ? 1 : 0;
}

int embr_draw_is_fade() {
    if (!embr_view_active()) return 0;
    WideTexture t = embr_wide_texture0();
    if (!t.on) return 0;
    if (is_dim(t)) return pica_regs.reg[pica_reg_vertex_count] == dim_fade_vertices && t.signature() == dim_signature;
    if (t.width == 128 && t.height == 128 && t.format == format_a4)
        return t.signature() == circle_signatures[0] || t.signature() == circle_signatures[1];
    return 0;
}

void embr_wide_probes_reset_for_test() {
    g_stamps.at.fill(0);
    g_stamps.generation = 0;
}
