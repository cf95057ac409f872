// The game view's adjustments of one Vulkan draw (view.h): which of the
// game view's answers make the draw's view adjustment, whether an interface
// draw is dropped or HUD-clipped, and the switches' statistics lines.
#include "render_vk/view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gpu/fi/fi.h"
#include "gpu/gsp/gsp.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vs.h"
#include "platform/clock.h"
#include "platform/system.h"

namespace {

// ---- The game view's answers, neutral where nothing is registered

int no() {
    return 0;
}
f32 one() {
    return 1;
}
f32 none_found() {
    return 0;
}
f32 plain_ui_scale(f32* sx, f32* sy) {
    *sx = *sy = 1;
    // 400 / 240, about 1.667, is the aspect of the unwidened top screen.
    return 400.0f / 240.0f;
}
void no_offset(f32* ox, f32* oy) {
    *ox = *oy = 0;
}
f32 whole_area(f32* x, f32* y) {
    *x = *y = 1;
    return 400.0f / 240.0f;
}
void no_widening(f32, f32* fx, f32* fy, i32* shift) {
    *fx = *fy = 1;
    *shift = 0;
}
int no_follow(const PicaVertex*, const u32*, u32, f32, f32* dx, f32* dy) {
    *dx = *dy = 0;
    return 0;
}
int not_ui(const PicaVertex*, const u32*, u32, f32*, f32*, f32*, f32*, PanelClamp*) {
    return 0;
}
void no_panel(PicaVertex*, u32, const PanelClamp*) {}

// The initialisers are positional and several share one signature, so a changed field order in
// PicaVkViewCalls could mix up answers without a compile error.
const PicaVkViewCalls neutral = {no,          no,        one, plain_ui_scale, no_offset, whole_area, none_found,
                                 no_widening, no_follow, no,  not_ui,         no_panel};
PicaVkViewCalls g_calls = neutral;

// ---- The switches

f64 real_seconds() {
    return plat::monotonic_seconds();
}
// The statistics below take their time from this pointer, so a test can step their windows by
// hand.
f64 (*g_seconds)() = real_seconds;

struct Switches {
    bool read = false;
    bool cullcheck = false, projlog = false;
    u32 cfdump = 0;  // dumps left
};
Switches g_sw;

struct CullCheck {
    // A negative time means that no window has started; the first draw counted starts it.
    f64 since = -1;
    u32 draws = 0, wholly = 0, partly = 0;
};
CullCheck g_cull;

struct CfDump {
    f64 last = -1;
};
CfDump g_cf;

// Projections by class: 0 none, 1 the 3DS's (aspect up to 1.7), 2 wider.
struct ProjLog {
    // Both arrays are indexed by projection_class.
    u32 world[3] = {}, flat[3] = {};
    f64 world_since = -1, flat_since = -1;
    // The lines about draws without a projection have two limits: two in each half-second window
    // and 40 in total.
    f64 none_window = -1;
    u32 none_in_window = 0, none_lines = 0;
    bool frame_line = false;  // a frame line was printed
    u32 frame = 0;            // the top-screen picture of the last one
    f32 p11 = 0, aspect = 0;
};
ProjLog g_proj;

void read_switches() {
    if (g_sw.read) return;
    g_sw.read = true;
    g_sw.cullcheck = plat::env_get("VXN_EMBR_CULLCHECK") != nullptr;
    g_sw.projlog = plat::env_get("VXN_EMBR_PROJLOG") != nullptr;
    if (const char* s = plat::env_get("VXN_EMBR_CFDUMP")) {
        const long n = std::strtol(s, nullptr, 10);
        // Text that is not a number, zero and negative numbers all give no dumps; larger counts
        // stop at a million.
        g_sw.cfdump = n > 0 ? u32(std::min<long>(n, 1000000)) : 0;
    }
}

f32 f24(u32 word) {
    return pica_f24_to_f32(word & 0xFFFFFF);
}

u32 entry_point(const u32* regs) {
    return regs[0x2BA] & 0xFFFF;
}

// VXN_EMBR_CULLCHECK: the draw's clip y/w range against [-1, 1].
void cull_check(const PicaVertex* v, const u32* slots, u32 unique) {
    const f64 now = g_seconds();
    if (g_cull.since < 0) g_cull.since = now;
    f32 lo = 0, hi = 0;
    bool counted = unique > 0;
    for (u32 k = 0; k < unique; k++) {
        const f32* p = v[slots[k]].pos;
        // A w at or below zero would flip or blow up y / w, so one such vertex leaves the whole
        // draw uncounted. The negated test also catches NaN.
        if (!(p[3] > 0.000001f)) {
            counted = false;
            break;
        }
        const f32 y = p[1] / p[3];
        lo = k == 0 ? y : std::min(lo, y);
        hi = k == 0 ? y : std::max(hi, y);
    }
    if (counted) {
        g_cull.draws++;
        // A range of 1.2 to 3 is wholly outside, 0.5 to 1.2 is partly outside, and exactly -1 to 1
        // counts as neither.
        if (hi < -1 || lo > 1)
            g_cull.wholly++;
        else if (lo < -1 || hi > 1)
            g_cull.partly++;
    }
    // The window is only looked at when a draw arrives, so a pause in drawing makes it longer than
    // two seconds. An uncounted draw can still trigger the line.
    if (now - g_cull.since >= 2) {
        pica_printf("cullcheck: %u world draws, %u wholly beside the game's view, %u partly\n", g_cull.draws,
                    g_cull.wholly, g_cull.partly);
        g_cull = CullCheck{};
        g_cull.since = now;
    }
}

// VXN_EMBR_CFDUMP: a large world draw's shader and its float uniforms.
void cf_dump(const u32* regs) {
    const u32 elements = regs[0x228];
    if (!g_sw.cfdump || elements <= 200) return;
    const f64 now = g_seconds();
    // One dump a second at most, the first at once because last starts negative. A draw turned
    // away here does not use up the count.
    if (g_cf.last >= 0 && now - g_cf.last < 1) return;
    g_cf.last = now;
    g_sw.cfdump--;
    const u32 entry = entry_point(regs);
    pica_printf("cfdump: shader %x entry %x, %u vertices\n", entry, entry, elements);
    for (u32 i = 0; i < pica_uniform_count; i++) {
        const f32* c = pica_shader.uniforms[i].c;
        if (c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0) continue;
        pica_printf("cfdump: c%u %g %g %g %g\n", i, f64(c[0]), f64(c[1]), f64(c[2]), f64(c[3]));
    }
}

int projection_class(f32 aspect) {
    // The negated test puts NaN in class 0 together with zero and negative aspects. 400 / 240 =
    // 1.667 falls in class 1 and 16 / 9 = 1.778 in class 2.
    return !(aspect > 0) ? 0 : aspect <= 1.7f ? 1 : 2;
}

// The first perspective projection among the float uniforms: rows r and
// r + 1 carry the scales (the picture is drawn rotated), row r + 3 is
// (0, 0, -1, 0). P11 is the vertical scale.
bool find_perspective(f32* p11, f32* aspect) {
    const PicaVec4* u = pica_shader.uniforms;
    // The bound keeps row r + 3 inside the uniforms. Row r + 2 is not tested.
    for (u32 r = 0; r + 3 < pica_uniform_count; r++) {
        const f32* a = u[r].c;
        const f32* b = u[r + 1].c;
        const f32* d = u[r + 3].c;
        // The scales must have opposite signs, which makes the aspect below positive: a[1] = 2 and
        // b[0] = -1.2 give 2 / 1.2 = 1.667. Elements 2 of both rows may be a little off zero; the
        // other zeros must be exact.
        if (a[0] == 0 && a[1] > 0 && std::fabs(a[2]) < 0.25f && a[3] == 0 && b[0] < 0 && b[1] == 0 &&
            std::fabs(b[2]) < 0.25f && b[3] == 0 && d[0] == 0 && d[1] == 0 && d[2] == -1 && d[3] == 0) {
            *p11 = a[1];
            *aspect = -a[1] / b[0];
            return true;
        }
    }
    return false;
}

// VXN_EMBR_PROJLOG for a world draw.
void proj_log_world(const u32* regs, f32 aspect) {
    const f64 now = g_seconds();
    const int cls = projection_class(aspect);
    g_proj.world[cls]++;
    if (cls == 0) {
        // A new window opens only when a draw without a projection comes after the old one has run
        // out.
        if (g_proj.none_window < 0 || now - g_proj.none_window >= 0.5) {
            g_proj.none_window = now;
            g_proj.none_in_window = 0;
        }
        if (g_proj.none_in_window < 2 && g_proj.none_lines < 40) {
            g_proj.none_in_window++;
            g_proj.none_lines++;
            std::string line;
            char part[96];
            std::snprintf(part, sizeof part, "projlog: none, shader %x, c84-c91:", entry_point(regs));
            line = part;
            for (u32 i = 84; i <= 91; i++) {
                const f32* c = pica_shader.uniforms[i].c;
                std::snprintf(part, sizeof part, " (%g %g %g %g)", f64(c[0]), f64(c[1]), f64(c[2]), f64(c[3]));
                line += part;
            }
            pica_printf("%s\n", line.c_str());
        }
    }
    if (g_proj.world_since < 0) g_proj.world_since = now;
    if (now - g_proj.world_since >= 0.5) {
        pica_printf("projlog: %u none, %u the 3DS's, %u widened\n", g_proj.world[0], g_proj.world[1], g_proj.world[2]);
        g_proj.world[0] = g_proj.world[1] = g_proj.world[2] = 0;
        g_proj.world_since = now;
    }
    // The counts above use the game view's aspect, while the frame line below searches the
    // uniforms itself, so the two can disagree.
    const u32 frame = gsp_top_frames.load(std::memory_order_relaxed);
    if ((g_proj.frame_line && frame == g_proj.frame) || fi_picture_active()) return;
    f32 p11 = 0, found = 0;
    if (!find_perspective(&p11, &found)) return;
    // An unchanged projection prints nothing and leaves the stored frame as it was, so later draws
    // of the same picture are still searched for a different one.
    if (g_proj.frame_line && std::fabs(p11 - g_proj.p11) <= 0.0001f && std::fabs(found - g_proj.aspect) <= 0.0001f)
        return;
    g_proj.frame_line = true;
    g_proj.frame = frame;
    g_proj.p11 = p11;
    g_proj.aspect = found;
    // P11 is the cotangent of half the vertical angle: 1 gives 90 degrees, 2 gives about 53.13.
    const f64 fov = 2 * std::atan(1 / f64(p11)) * 180 / 3.14159265358979323846;
    pica_printf("projlog: frame %u P11 %.4f aspect %.4f (field of view %.2f)\n", frame, f64(p11), f64(found), fov);
}

// VXN_EMBR_PROJLOG for a flat draw.
void proj_log_flat(f32 aspect) {
    const f64 now = g_seconds();
    g_proj.flat[projection_class(aspect)]++;
    if (g_proj.flat_since < 0) g_proj.flat_since = now;
    if (now - g_proj.flat_since >= 1) {
        pica_printf("projlog: no depth: %u none, %u the 3DS's, %u widened\n", g_proj.flat[0], g_proj.flat[1],
                    g_proj.flat[2]);
        g_proj.flat[0] = g_proj.flat[1] = g_proj.flat[2] = 0;
        g_proj.flat_since = now;
    }
}

// The widening of a projection's aspect: (wx, wy).
void factors(f32 aspect, f32* wx, f32* wy) {
    // The call has to be given a place for the shift, but the value is not used here.
    i32 shift = 0;
    *wx = *wy = 1;
    g_calls.wide_factor(aspect, wx, wy, &shift);
}

}  // namespace

void pica_vk_set_view_calls(const PicaVkViewCalls& c) {
    // A null entry becomes its neutral function, so callers use g_calls without testing for null.
    // Entries left null also replace what an earlier registration had set.
    g_calls.view_active = c.view_active ? c.view_active : neutral.view_active;
    g_calls.copy_scaled = c.copy_scaled ? c.copy_scaled : neutral.copy_scaled;
    g_calls.copy_scale = c.copy_scale ? c.copy_scale : neutral.copy_scale;
    g_calls.ui_scale = c.ui_scale ? c.ui_scale : neutral.ui_scale;
    g_calls.ui_offset = c.ui_offset ? c.ui_offset : neutral.ui_offset;
    g_calls.hud_area = c.hud_area ? c.hud_area : neutral.hud_area;
    g_calls.find_projection = c.find_projection ? c.find_projection : neutral.find_projection;
    g_calls.wide_factor = c.wide_factor ? c.wide_factor : neutral.wide_factor;
    g_calls.panel_follow = c.panel_follow ? c.panel_follow : neutral.panel_follow;
    g_calls.is_ui_draw = c.is_ui_draw ? c.is_ui_draw : neutral.is_ui_draw;
    g_calls.place_ui = c.place_ui ? c.place_ui : neutral.place_ui;
    g_calls.apply_panel = c.apply_panel ? c.apply_panel : neutral.apply_panel;
}

int pica_vk_view_adjust(const u32* regs, const PicaVertex* vertices, const u32* slots, u32 unique, PicaVkView* view) {
    *view = PicaVkView{};
    // With nothing registered the neutral answer ends the work here, and the draw keeps the
    // default view.
    if (!g_calls.view_active()) return 0;
    read_switches();
    // Only the top screen's viewport (drawn rotated: 240 wide, 400 high).
    if (f24(regs[pica_reg_viewport_half_w]) != 120 || f24(regs[pica_reg_viewport_half_h]) != 200) return 0;
    // Bit 0 of this register is taken as the depth test, and both low bits of the next one set as
    // a shadow draw. The pair picks the path: shadow with depth is left alone, depth alone is a
    // world draw, and the rest are flat draws or interface candidates.
    const bool depth = regs[0x107] & 1;
    const bool shadow = (regs[0x100] & 3) == 3;
    if (shadow && depth) return 0;
    if (!shadow && !depth) {
        // A flat draw the draw front end took as a full-view copy.
        if (g_calls.copy_scaled()) {
            // A copy takes one scale for both axes and leaves the offsets at their defaults.
            view->scale_x = view->scale_y = g_calls.copy_scale();
            return 0;
        }
    } else if (!shadow) {
        // A world draw: widened with the view, kept with its panel.
        if (vertices && g_sw.cullcheck) cull_check(vertices, slots, unique);
        // This comes before the widening: a copied view gets the copy's scale only, with no dump,
        // projection line or panel.
        if (g_calls.copy_scaled()) {
            view->scale_x = view->scale_y = g_calls.copy_scale();
            return 0;
        }
        cf_dump(regs);
        // This writes both scales, so it must run before the widening is multiplied in: 0.75 with
        // a wx of 1.2 becomes 0.9.
        g_calls.ui_scale(&view->scale_x, &view->scale_y);
        const f32 aspect = g_calls.find_projection();
        f32 wx, wy;
        factors(aspect, &wx, &wy);
        view->scale_x *= wx;
        view->scale_y *= wy;
        if (g_sw.projlog) proj_log_world(regs, aspect);
        // The same order holds for the offsets: this call writes them, then the panel's movement
        // is added on top.
        g_calls.ui_offset(&view->offset_x, &view->offset_y);
        f32 dx = 0, dy = 0;
        if (vertices && g_calls.panel_follow(vertices, slots, unique, 1.0f, &dx, &dy)) {
            view->offset_x += dx;
            view->offset_y += dy;
        }
        return 0;
    }
    // Interface candidates: shadow draws without depth test and flat draws
    // that are not copies, placed from their CPU-shaded vertices.
    if (!vertices || !g_calls.is_ui_draw()) return 0;
    // Placed apart from *view because the call may write its outputs and still answer that this is
    // no interface draw.
    PicaVkView placed;
    const int r = g_calls.place_ui(vertices, slots, unique, &placed.scale_x, &placed.scale_y, &placed.offset_x,
                                   &placed.offset_y, &placed.panel);
    // Answer 3 drops the draw, which the caller learns from the return of 1. Answers 1 and 2 both
    // accept the placement, but only 1 also asks for the HUD clip.
    if (r == 3) return 1;
    if (r == 1 || r == 2) {
        placed.hud_clip = r == 1;
        *view = placed;
        return 0;
    }
    // Not an interface draw (what the placement wrote is not used): a flat
    // draw with a projection is widened as a world draw is.
    const f32 aspect = g_calls.find_projection();
    if (g_sw.projlog) proj_log_flat(aspect);
    f32 wx, wy;
    factors(aspect, &wx, &wy);
    // Without any widening the interface scale and offset are left out too, and the flat draw
    // keeps the default view.
    if (wx != 1 || wy != 1) {
        g_calls.ui_scale(&view->scale_x, &view->scale_y);
        view->scale_x *= wx;
        view->scale_y *= wy;
        g_calls.ui_offset(&view->offset_x, &view->offset_y);
    }
    return 0;
}

// Changes the vertices in place, so they have to be the draw's own copy. They are indexed from 0
// to unique - 1, not through the slots that pica_vk_view_adjust uses.
void pica_vk_view_apply(const PicaVkView& view, PicaVertex* copied, u32 unique) {
    // The panel goes first, so it works on positions that are not yet scaled or moved.
    if (view.panel.on && unique) g_calls.apply_panel(copied, unique, &view.panel);
    if (view.scale_x == 1 && view.scale_y == 1 && view.offset_x == 0 && view.offset_y == 0) return;
    for (u32 k = 0; k < unique; k++) {
        f32* p = copied[k].pos;
        // The offset is multiplied by w so that it is a constant shift after the perspective
        // divide. With x = 2, w = 4, scale 0.5 and offset 0.25, x becomes 1 + 1 = 2, and 2 / 4 =
        // 0.5 equals 0.5 * 0.5 + 0.25.
        p[0] = p[0] * view.scale_x + p[3] * view.offset_x;
        p[1] = p[1] * view.scale_y + p[3] * view.offset_y;
    }
}

void pica_vk_view_hud_clip(const PicaVkView& view, const u32* regs, u32 scale, i32 scissor[4]) {
    if (!view.hud_clip) return;
    f32 ax = 1, ay = 1;
    g_calls.hud_area(&ax, &ay);
    // An area that is full on both axes leaves the scissor as it is.
    if (!(ax < 1) && !(ay < 1)) return;
    const f64 s = scale;
    const f64 hw = f24(regs[pica_reg_viewport_half_w]), hh = f24(regs[pica_reg_viewport_half_h]);
    // The viewport's origin: two signed 10-bit fields.
    const u32 origin = regs[0x068];
    // Shifting left by 22 brings bit 9 up to the sign bit, and the signed shift back spreads it:
    // 0x3FF becomes -1 and 0x1FF stays 511.
    const f64 vx = i32(origin << 22) >> 22, vy = i32((origin >> 16) << 22) >> 22;
    auto narrow = [](i32* at, i32* size, f64 from, f64 to) {
        // Intersects one axis of the scissor with the area. Rounding outwards keeps pixels that
        // are only partly covered, and 64 bits keep start plus size from overflowing.
        const i64 lo = std::max<i64>(*at, i64(std::floor(from)));
        const i64 hi = std::min<i64>(i64(*at) + *size, i64(std::ceil(to)));
        if (hi <= lo) {
            *size = 0;  // nothing of the scissor is in the area
            return;
        }
        *at = i32(lo);
        *size = i32(hi - lo);
    };
    // The area is centred in the viewport and scaled to target pixels: ax = 0.5, hw = 120, vx = 0
    // and s = 2 give 120 to 360 out of 480.
    narrow(&scissor[0], &scissor[2], ((1 - ax) * hw + vx) * s, ((1 + ax) * hw + vx) * s);
    narrow(&scissor[1], &scissor[3], ((1 - ay) * hh + vy) * s, ((1 + ay) * hh + vy) * s);
}

void pica_vk_view_set_clock(f64 (*seconds)()) {
    // Null puts the real clock back.
    g_seconds = seconds ? seconds : real_seconds;
}

void pica_vk_view_forget_for_test() {
    // Clearing the read flag makes the next active adjustment read the environment again. The
    // registered calls and the clock stay as they were set.
    g_sw = Switches{};
    g_cull = CullCheck{};
    g_cf = CfDump{};
    g_proj = ProjLog{};
}
