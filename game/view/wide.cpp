// The per-draw wide adaptation (wide.h): the view's interface scales, the
// projection search, the widening of its aspect and the sequence both
// hardware renderers run for every draw. The clip space is turned against
// the picture: x runs along its 240-pixel side, y along its 400-pixel side,
// so the picture's width is clip y.
#include "game/view/wide.h"

#include <algorithm>
#include <cmath>

#include "base/settings.h"
#include "game/view.h"
#include "game/view/frame.h"
#include "game/view/hud.h"
#include "game/view/panels.h"
#include "gpu/draw/pica_draw.h"
#include "gpu/fi/fi.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/view/pica_view.h"

namespace {

constexpr f32 aspect_5_3 = 1.6666666f, aspect_16_9 = 1.7777778f;
// Projections counted as the handheld's 5:3, and the widest one widened.
constexpr f32 five_three_low = 1.6566666f, five_three_high = 1.6766666f, widest = 8.0f;
constexpr f32 zoom_low = 0.3f, zoom_high = 3.0f;
constexpr f32 top_half_w = 120, top_half_h = 200;
constexpr u32 projection_rows_from_last = 92;  // the last row r whose r + 3 is a uniform
constexpr u32 first_projection_row = 86;
static_assert(projection_rows_from_last + 3 == pica_uniform_count - 1);

constexpr u32 reg_tex0_size = 0x082, reg_tex0_address = 0x085, reg_tex0_format = 0x08E;
constexpr u32 reg_colour_op = 0x100;
constexpr u32 shadow_mode = 3;
constexpr u32 vram_pa = 0x18000000, rendered_bytes = 0x5FFFF8;  // the first 6 MiB of VRAM

// The module's state (the GX thread's alone).
struct Wide {
    u32 row = first_projection_row;  // where the projection was last found
    f32 kx = 0, ky = 0;              // its off-centre terms
    u32 frame = 0;
    bool dim[2] = {false, false};  // the full-view dim, per picture kind
};
Wide g;

f32 f24(u32 word) {
    return pica_f24_to_f32(word & 0xFFFFFF);
}

bool is_camera_row(const PicaVec4& c) {
    return c.c[0] == 0 && c.c[1] == 0 && c.c[2] == -1 && c.c[3] == 0;
}

bool projection_at(u32 r) {
    const f32* a = pica_shader.uniforms[r].c;
    const f32* b = pica_shader.uniforms[r + 1].c;
    return a[0] == 0 && a[1] > 0 && std::fabs(a[2]) < 0.25f && a[3] == 0 && b[0] < 0 && b[1] == 0 &&
           std::fabs(b[2]) < 0.25f && b[3] == 0 && is_camera_row(pica_shader.uniforms[r + 3]);
}

}  // namespace

f32 embr_view_ui_base() {
    return embr_setting_widescreen.load() ? aspect_16_9 : aspect_5_3;
}

f32 embr_view_ui_scale(f32* scale_x, f32* scale_y) {
    const f32 a = embr_view_aspect.load();
    const f32 m = std::max(embr_view_ui_base(), a);
    *scale_x = a / m;
    *scale_y = aspect_5_3 / m;
    return a;
}

// The HUD is placed at the interface's own scale in this game.
void embr_view_hud_scale(f32* scale_x, f32* scale_y) {
    embr_view_ui_scale(scale_x, scale_y);
}

void embr_view_ui_offset(f32* offset_x, f32* offset_y) {
    *offset_x = *offset_y = 0;
}

f32 embr_view_hud_area(f32* x, f32* y) {
    const f32 a = embr_view_aspect.load();
    *x = 1;
    *y = embr_setting_hud_within_16_9.load() && a > aspect_16_9 ? aspect_16_9 / a : 1;
    return a;
}

f32 embr_projection_scale() {
    return 1;
}

f32 embr_wide_find_projection() {
    u32 r = g.row;
    bool found = r <= projection_rows_from_last && projection_at(r);
    for (u32 i = 0; !found && i <= projection_rows_from_last; i++)
        if (projection_at(i)) {
            r = i;
            found = true;
        }
    if (!found) return 0;
    const PicaVec4* u = pica_shader.uniforms;
    g.row = r;
    g.kx = u[r].c[2];
    g.ky = u[r + 1].c[2];
    return -u[r].c[1] / u[r + 1].c[0];
}

void embr_wide_factor(f32 aspect, f32* factor_x, f32* factor_y, i32* shift) {
    *factor_x = *factor_y = 1;
    *shift = 0;
    if (aspect > five_three_high) {
        // Wider than 5:3: the camera hook widened it, the world follows.
        if (aspect < widest) *factor_y = aspect / aspect_5_3;
    } else if (aspect > 1 && aspect < five_three_low) {
        // Narrower: the picture keeps the base aspect's proportions.
        const f32 base = embr_view_ui_base();
        *factor_x = base / aspect;
        *factor_y = base / aspect_5_3;
    }
}

void embr_wide_shift_offcentre(f32 f, f32 scale_x, f32 scale_y, f32* offset_x, f32* offset_y) {
    if (!(f > 1)) return;
    *offset_x += (1 - 1 / f) * scale_x * g.kx;
    *offset_y += (1 - 1 / (f * f)) * scale_y * g.ky;
}

int embr_wide_panels_tracked() {
    return 0;
}

// A world draw keeps with a recorded corner panel only where the panels move
// with the view's edges, which they never do in this game.
int embr_wide_panel_follow(const PicaVertex*, const u32*, u32, f32, f32* dx, f32* dy) {
    *dx = *dy = 0;
    return 0;
}

bool embr_wide_top_viewport() {
    const u32* r = pica_regs.reg;
    return f24(r[pica_reg_viewport_half_w]) == top_half_w && f24(r[pica_reg_viewport_half_h]) == top_half_h;
}

WideTexture embr_wide_texture0() {
    const u32* r = pica_regs.reg;
    WideTexture t;
    t.on = r[pica_reg_tex_enable] & 1;
    t.width = r[reg_tex0_size] >> 16 & 0x7FF;
    t.height = r[reg_tex0_size] & 0x7FF;
    t.format = r[reg_tex0_format] & 0xF;
    return t;
}

u32 WideTexture::signature() {
    if (!known) {
        known = true;
        value = on ? pica_tex0_hash() : 0;
    }
    return value;
}

int embr_wide_is_ui_draw() {
    if (!embr_view_active() || !embr_wide_top_viewport()) return 0;
    const u32* r = pica_regs.reg;
    if (r[pica_reg_depth_colour_mask] & 1) return 0;
    if (pica_own_draws_active()) return 0;
    // A texture in the first 6 MiB of VRAM is a picture the GPU rendered.
    if ((r[pica_reg_tex_enable] & 1) && u32(r[reg_tex0_address] * 8) - vram_pa <= rendered_bytes) return 0;
    return 1;
}

int embr_wide_copy_scaled() {
    return pica_draw_full_view();
}

f32 embr_wide_copy_scale() {
    return pica_draw_full_view_scale();
}

float embr_camera_zoom_scale() {
    if (!embr_view_active() || embr_3ds_mode) return 1;
    const f32 zoom = embr_view_zoom.load();
    return zoom > zoom_low && zoom < zoom_high ? 1 / zoom : 1;
}

int embr_wide_adjust_draw(const PicaVertex* vertices, const u32* slots, u32 count, f32* camera_term, ViewAdjust* adjust,
                          PanelClamp* clamp) {
    *adjust = ViewAdjust{};
    *clamp = PanelClamp{};
    f32 own_term = 0;
    if (!camera_term) camera_term = &own_term;
    if (!embr_view_active() || !embr_wide_top_viewport()) return 0;
    const u32* r = pica_regs.reg;
    const bool shadow = (r[reg_colour_op] & 3) == shadow_mode;
    const bool depth = r[pica_reg_depth_colour_mask] & 1;
    // A layer the draw front end laid across the view.
    if (!shadow && embr_wide_copy_scaled()) {
        adjust->scale_x = adjust->scale_y = embr_wide_copy_scale();
        return 0;
    }
    const PicaVec4* u = pica_shader.uniforms;
    const bool camera = is_camera_row(u[3]);
    if (depth && shadow) {
        // A shadow drawn from the camera the world was drawn with stays with
        // the world as drawn.
        const f32 term = -u[1].c[0];
        if (camera && *camera_term > 0 && std::fabs(term - *camera_term) <= 0.001f * *camera_term)
            adjust->scale_x = adjust->scale_y = embr_projection_scale();
        return 0;
    }
    f32 fx = 1, fy = 1;
    i32 f = 0;
    if (depth) {
        // The world: the 5:3 picture's place in the view, widened with the
        // game's projection.
        embr_view_ui_scale(&adjust->scale_x, &adjust->scale_y);
        embr_wide_factor(embr_wide_find_projection(), &fx, &fy, &f);
        adjust->scale_x *= fx;
        adjust->scale_y *= fy;
        embr_view_ui_offset(&adjust->offset_x, &adjust->offset_y);
        if (camera) {
            adjust->scale_x *= embr_projection_scale();
            adjust->scale_y *= embr_projection_scale();
            *camera_term = -u[1].c[0];
        }
        embr_wide_shift_offcentre(f32(f), adjust->scale_x, adjust->scale_y, &adjust->offset_x, &adjust->offset_y);
        f32 dx = 0, dy = 0;
        if (vertices && embr_wide_panel_follow(vertices, slots, count, std::max(f32(f), 1.0f), &dx, &dy)) {
            adjust->offset_x += dx;
            adjust->offset_y += dy;
        }
        return 0;
    }
    if (!vertices || !embr_wide_is_ui_draw()) return 0;
    ViewAdjust placed;
    PanelClamp panel;
    const int result = embr_wide_place_ui(vertices, slots, count, &placed.scale_x, &placed.scale_y, &placed.offset_x,
                                          &placed.offset_y, &panel);
    if (result == 3) return 3;
    if (result == 1 || result == 2) {
        *adjust = placed;
        *clamp = panel;
        return result;
    }
    // Not the interface: a flat draw with a widened projection goes with the
    // world.
    const f32 aspect = embr_wide_find_projection();
    embr_wide_factor(aspect, &fx, &fy, &f);
    if (fx != 1 || fy != 1) {
        embr_view_ui_scale(&adjust->scale_x, &adjust->scale_y);
        adjust->scale_x *= fx;
        adjust->scale_y *= fy;
        embr_view_ui_offset(&adjust->offset_x, &adjust->offset_y);
        embr_wide_shift_offcentre(f32(f), adjust->scale_x, adjust->scale_y, &adjust->offset_x, &adjust->offset_y);
    } else if (aspect > 1.6f) {
        f32 ux = 1, uy = 1, hx = 1, hy = 1;
        embr_view_ui_scale(&ux, &uy);
        embr_view_hud_scale(&hx, &hy);
        if (ux > 1.001f * hx) {
            adjust->scale_x = ux;
            adjust->scale_y = uy;
            embr_view_ui_offset(&adjust->offset_x, &adjust->offset_y);
        }
    }
    return 0;
}

int embr_wide_picture_kind() {
    return fi_picture_active() ? 1 : 0;
}

u32 embr_wide_frame_number() {
    return g.frame;
}

void embr_wide_note_full_view_dim(int kind) {
    g.dim[kind ? 1 : 0] = true;
}

int embr_wide_full_view_dim(int kind) {
    return g.dim[kind ? 1 : 0] ? 1 : 0;
}

void embr_wide_frame_reset(int which) {
    const int kind = which ? 1 : 0;
    g.dim[kind] = false;
    // A game frame's top-screen picture ends: the next draws are the next
    // frame's.
    if (kind == 0) g.frame++;
}

void embr_wide_reset_for_test() {
    g = Wide{};
    embr_wide_probes_reset_for_test();
    embr_wide_panels_reset_for_test();
    embr_hud_reset_for_test();
}
