// The interface placement in the wide view (panels.h): a flat candidate is
// measured from its CPU-shaded vertices, told apart as a dropped piece, a
// layer over the whole view, a copy of the screen, an edge panel or the
// interface, and placed. The interface's boxes of one frame make the panels
// and groups the next frame's draws are classed by.
#include "game/view/panels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "game/view.h"
#include "game/view/frame.h"
#include "game/view/hud.h"
#include "game/view/wide.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vs.h"
#include "gpu/view/pica_view.h"
#include "platform/system.h"

namespace {

constexpr f32 third = 1.0f / 3.0f;
constexpr f32 covers_edge = 0.99f;
constexpr f32 flat_limit = 1.15f;        // wmax over wmin of a flat draw
constexpr f32 full_span = 1.96f;         // a span across the whole axis
constexpr f32 layout_camera_w = 1.5f;    // beyond it a draw needs the layout camera
constexpr f32 copy_range_slack = 0.01f;  // texture coordinates of a copy stay within -0.01 .. 1.01
constexpr f32 copy_ratio_slack = 0.01f;  // and span the screen's share of the texture
constexpr f32 span_step = 0.001f;        // a group taller than the span so far
constexpr f32 panel_y_gap = 0.05f;       // boxes of one panel lie this close along y
constexpr f32 corner_slack = 0.02f;      // a box on a corner panel
constexpr f32 clamp_edge = 0.001f;       // an edge vertex of a clamped layer
constexpr f32 clamp_push = 20;           // and how far it is pushed
constexpr f64 fit_determinant = 1e-9;
constexpr u32 default_uidbg_count = 400;

constexpr u32 format_ia8 = 5, format_i4 = 10, format_a4 = 11;
constexpr u32 dim_signature = 0xdc38d7a7;
constexpr u32 circle_signatures[2] = {0xed7fc8ed, 0x0d7b4b9f};
constexpr u32 bar_signatures[2] = {0xf8de320e, 0xd941b182};  // 32 x 16: the game's bars
constexpr u32 reg_tex_params[3] = {0x083, 0x093, 0x09B};
constexpr u32 reg_tex0_address = 0x085;
constexpr u32 wrap_repeat = 2, wrap_mirrored_repeat = 3;

static_assert(embr_tall_box_limit <= embr_panel_box_limit);

// ---- The switches (read once)

struct Switches {
    bool read = false;
    bool any_camera = false, own_up = false, panel_edge = false;
    bool uidbg = false, uidbg_timed = false;
    u32 uidbg_first = 0, uidbg_count = default_uidbg_count;
    f64 uidbg_from = 0;
};
Switches g_sw;

void read_switches() {
    if (g_sw.read) return;
    g_sw.read = true;
    g_sw.any_camera = plat::env_get("VXN_EMBR_UI_ANYCAM") != nullptr;
    g_sw.own_up = plat::env_get("VXN_EMBR_UI_OWN_UP") != nullptr;
    g_sw.panel_edge = plat::env_get("VXN_PANEL_EDGE") != nullptr;
    if (const char* s = plat::env_get("VXN_EMBR_UIDBG")) {
        char* end = nullptr;
        g_sw.uidbg = true;
        g_sw.uidbg_first = u32(std::strtoul(s, &end, 10));
        if (end && *end == ',') g_sw.uidbg_count = u32(std::strtoul(end + 1, nullptr, 10));
    }
    if (const char* s = plat::env_get("VXN_EMBR_UIDBG_FROM")) {
        g_sw.uidbg_timed = true;
        g_sw.uidbg_from = std::strtod(s, nullptr);
    }
}

// The candidates' count for VXN_EMBR_UIDBG.
struct UiDbg {
    bool started = false;
    f64 first_at = 0;
    u32 counted = 0;
};
UiDbg g_dbg;

bool uidbg_due() {
    if (!g_sw.uidbg) return false;
    const f64 now = embr_view_now();
    if (!g_dbg.started) {
        g_dbg.started = true;
        g_dbg.first_at = now;
    }
    if (g_sw.uidbg_timed && now - g_dbg.first_at < g_sw.uidbg_from) return false;
    const u32 n = g_dbg.counted++;
    return n >= g_sw.uidbg_first && n - g_sw.uidbg_first < g_sw.uidbg_count;
}

// ---- The boxes and the lists

struct Lists {
    PanelBox recorded[embr_panel_box_limit];
    u32 recorded_count = 0;
    PanelBox panels[embr_panel_box_limit];
    u32 panel_count = 0;
    PanelBox groups[embr_panel_box_limit];
    u32 group_count = 0;
    PanelBox tall[embr_tall_box_limit];
    u32 tall_count = 0;
    bool merged = false;  // a merge ran
    u32 merged_frame = 0;
};
Lists g_lists;

// Union-find over the recorded boxes.
struct Sets {
    u16 parent[embr_panel_box_limit];
    static_assert(embr_panel_box_limit <= 65536, "a box's index fits the parent's width");

    explicit Sets(u32 n) {
        for (u32 i = 0; i < n; i++) parent[i] = u16(i);
    }
    u32 find(u32 i) {
        while (parent[i] != i) {
            parent[i] = parent[parent[i]];
            i = parent[i];
        }
        return i;
    }
    void join(u32 a, u32 b) {
        a = find(a);
        b = find(b);
        if (a != b) parent[std::max(a, b)] = u16(std::min(a, b));
    }
};

void unite(PanelBox& into, const PanelBox& b) {
    into.x0 = std::min(into.x0, b.x0);
    into.x1 = std::max(into.x1, b.x1);
    into.y0 = std::min(into.y0, b.y0);
    into.y1 = std::max(into.y1, b.y1);
    into.flag = into.flag || b.flag;
}

// Each set's union, in the order of its first box.
u32 sets_to_boxes(Sets& sets, const PanelBox* boxes, u32 n, PanelBox* out, bool keep_flag) {
    u32 slot_of[embr_panel_box_limit];
    u32 count = 0;
    for (u32 i = 0; i < n; i++) {
        const u32 root = sets.find(i);
        if (root == i) {
            slot_of[i] = count;
            out[count] = boxes[i];
            if (!keep_flag) out[count].flag = false;
            count++;
        } else {
            PanelBox b = boxes[i];
            if (!keep_flag) b.flag = false;
            unite(out[slot_of[root]], b);
        }
    }
    return count;
}

bool contains(const PanelBox& b, f32 x, f32 y) {
    return x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1;
}

// ---- The draw's measures

struct Box {
    f32 x0, x1, y0, y1, wmin, wmax;
    f32 cx() const { return (x0 + x1) / 2; }
    f32 cy() const { return (y0 + y1) / 2; }
    f32 sx() const { return x1 - x0; }
    f32 sy() const { return y1 - y0; }
    bool covers() const { return x0 <= -covers_edge && x1 >= covers_edge && y0 <= -covers_edge && y1 >= covers_edge; }
    bool beyond(f32 e) const { return x0 < -e && x1 > e && y0 < -e && y1 > e; }
};

bool measure(const PicaVertex* v, const u32* slots, u32 count, Box* b) {
    for (u32 k = 0; k < count; k++) {
        const f32* p = v[slots[k]].pos;
        const f32 w = p[3];
        if (!(w > 1e-6f)) return false;
        const f32 x = p[0] / w, y = p[1] / w;
        if (k == 0) {
            *b = Box{x, x, y, y, w, w};
            continue;
        }
        b->x0 = std::min(b->x0, x);
        b->x1 = std::max(b->x1, x);
        b->y0 = std::min(b->y0, y);
        b->y1 = std::max(b->y1, y);
        b->wmin = std::min(b->wmin, w);
        b->wmax = std::max(b->wmax, w);
    }
    return true;
}

// Texture coordinate c of a vertex: u and v of units 0, 1 and 2, in that
// order.
f32& coordinate(PicaVertex& v, u32 c) {
    f32* const units[3] = {v.tc0, v.tc1, v.tc2};
    return units[c / 2][c % 2];
}
f32 coordinate(const PicaVertex& v, u32 c) {
    const f32* const units[3] = {v.tc0, v.tc1, v.tc2};
    return units[c / 2][c % 2];
}

bool sized(const WideTexture& t, u32 w, u32 h, u32 format) {
    return t.on && t.width == w && t.height == h && t.format == format;
}

// The game's layout camera: uniform 0 is (0, 0, z > 0, 0), uniform 3 has
// y = -1, z = 0 and w = 0.
bool layout_camera() {
    const f32* a = pica_shader.uniforms[0].c;
    const f32* d = pica_shader.uniforms[3].c;
    return a[0] == 0 && a[1] == 0 && a[2] > 0 && a[3] == 0 && d[1] == -1 && d[2] == 0 && d[3] == 0;
}

// The texture stretch of a panel: each coordinate of an enabled unit whose
// wrap repeats, fitted over the vertices as a plane c = a + b X + c' Y in
// X = x/w, Y = y/w by least squares. Whether any was fitted.
bool fit_stretch(const PicaVertex* v, const u32* slots, u32 count, PanelClamp* clamp) {
    f64 n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (u32 k = 0; k < count; k++) {
        const f32* p = v[slots[k]].pos;
        const f64 x = p[0] / p[3], y = p[1] / p[3];
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
    }
    // Cramer's rule on the normal equations of (a, b, c').
    const f64 det = n * (sxx * syy - sxy * sxy) - sx * (sx * syy - sxy * sy) + sy * (sx * sxy - sxx * sy);
    if (!(std::fabs(det) > fit_determinant)) return false;
    const u32 units = pica_regs.reg[pica_reg_tex_enable] & 7;
    bool fitted = false;
    for (u32 c = 0; c < 6; c++) {
        const u32 unit = c / 2;
        if (!(units >> unit & 1)) continue;
        const u32 param = pica_regs.reg[reg_tex_params[unit]];
        const u32 wrap = c % 2 == 0 ? param >> 12 & 7 : param >> 8 & 7;
        if (wrap != wrap_repeat && wrap != wrap_mirrored_repeat) continue;
        f64 st = 0, sxt = 0, syt = 0;
        for (u32 k = 0; k < count; k++) {
            const PicaVertex& p = v[slots[k]];
            const f64 x = p.pos[0] / p.pos[3], y = p.pos[1] / p.pos[3];
            const f64 t = coordinate(p, c);
            st += t;
            sxt += x * t;
            syt += y * t;
        }
        const f64 det_b = n * (sxt * syy - sxy * syt) - st * (sx * syy - sxy * sy) + sy * (sx * syt - sxt * sy);
        const f64 det_c = n * (sxx * syt - sxt * sxy) - sx * (sx * syt - sxt * sy) + st * (sx * sxy - sxx * sy);
        clamp->tc_per_x[c] = f32(det_b / det);
        clamp->tc_per_y[c] = f32(det_c / det);
        fitted = true;
    }
    return fitted;
}

int with_panel(PanelClamp* clamp) {
    clamp->on = clamp->stretch || clamp->clamp ? 1 : 0;
    return 2;
}

struct Out {
    f32* sx;
    f32* sy;
    f32* ox;
    f32* oy;
    void set(f32 scale_x, f32 scale_y, f32 offset_x, f32 offset_y) const {
        *sx = scale_x;
        *sy = scale_y;
        *ox = offset_x;
        *oy = offset_y;
    }
};

// The horizontal class value: the piece's place along y, its panel's or a
// taller group's centre when that lies in the middle third.
f32 horizontal_class(const Box& b, const PanelBox* panel) {
    if (panel && panel->flag) return 0;
    const f32 cx = b.cx(), cy = b.cy();
    f32 centre = panel ? (panel->y0 + panel->y1) / 2 : cy;
    f32 span = panel ? panel->y1 - panel->y0 : b.sy();
    const PanelBox* best = nullptr;
    for (u32 i = 0; i < g_lists.group_count; i++) {
        const PanelBox& gr = g_lists.groups[i];
        if (!contains(gr, cx, cy) || !(gr.y1 - gr.y0 > span + span_step)) continue;
        best = &gr;
        span = gr.y1 - gr.y0;
    }
    if (best) {
        const f32 c = (best->y0 + best->y1) / 2;
        if (std::fabs(c) <= third) return c;
    }
    return centre;
}

// The vertical class value: the x centre of the smallest group holding the
// piece's centre.
f32 vertical_class(const Box& b) {
    const f32 cx = b.cx(), cy = b.cy();
    if (g_sw.own_up) return cx;
    const PanelBox* best = nullptr;
    f32 least = 0;
    for (u32 i = 0; i < g_lists.group_count; i++) {
        const PanelBox& gr = g_lists.groups[i];
        if (!contains(gr, cx, cy)) continue;
        const f32 area = (gr.x1 - gr.x0) * (gr.y1 - gr.y0);
        if (!best || area < least) {
            best = &gr;
            least = area;
        }
    }
    return best ? (best->x0 + best->x1) / 2 : cx;
}

}  // namespace

void embr_wide_panel_fit(f32 lo, f32 hi, f32 s, f32* scale, f32* offset, f32* origin) {
    read_switches();
    const f32 span = hi - lo;
    if (!g_sw.panel_edge && lo <= -1 && hi >= 1 && span > 2) {
        // Both overhangs shrink by s; the span inside fills the view.
        *scale = ((span - 2) * s + 2) / span;
        *offset = s * (hi - 1) + 1 - hi * *scale;
        *origin = *scale < 1 ? *offset / (1 - *scale) : (lo + hi) / 2;
        return;
    }
    // The nearer edge: the far side stays, the gap to the edge shrinks by s.
    f32 a = lo, b = hi, e = lo + 1, g = -1;
    if (lo + 1 >= 1 - hi) {
        a = hi;
        b = lo;
        e = hi - 1;
        g = 1;
    }
    *scale = std::min(1.0f, std::max(s, (g - b + e * s) / (a - b)));
    *offset = (1 - *scale) * b;
    *origin = b;
}

void embr_wide_panels_merge() {
    Lists& l = g_lists;
    const u32 n = l.recorded_count;
    const PanelBox* b = l.recorded;
    // Panels: boxes side by side across x and close along y.
    Sets panels(n);
    for (u32 i = 0; i < n; i++)
        for (u32 j = i + 1; j < n; j++) {
            const f32 overlap = std::min(b[i].x1, b[j].x1) - std::max(b[i].x0, b[j].x0);
            const f32 smaller = std::min(b[i].x1 - b[i].x0, b[j].x1 - b[j].x0);
            if (overlap >= smaller / 2 && b[i].y0 <= b[j].y1 + panel_y_gap && b[j].y0 <= b[i].y1 + panel_y_gap)
                panels.join(i, j);
        }
    l.panel_count = sets_to_boxes(panels, b, n, l.panels, true);
    // Groups: boxes that overlap by a quarter of the smaller one.
    Sets groups(n);
    for (u32 i = 0; i < n; i++)
        for (u32 j = i + 1; j < n; j++) {
            const f32 ox = std::min(b[i].x1, b[j].x1) - std::max(b[i].x0, b[j].x0);
            const f32 oy = std::min(b[i].y1, b[j].y1) - std::max(b[i].y0, b[j].y0);
            if (ox < 0 || oy < 0) continue;
            const f32 smaller =
                std::min((b[i].x1 - b[i].x0) * (b[i].y1 - b[i].y0), (b[j].x1 - b[j].x0) * (b[j].y1 - b[j].y0));
            if (ox * oy >= smaller / 4) groups.join(i, j);
        }
    l.group_count = sets_to_boxes(groups, b, n, l.groups, false);
    l.tall_count = 0;
    for (u32 i = 0; i < n && l.tall_count < embr_tall_box_limit; i++)
        if (b[i].y1 - b[i].y0 >= 1) l.tall[l.tall_count++] = b[i];
    l.recorded_count = 0;
}

int embr_wide_panel_edges(f32 x0, f32 x1, f32 y0, f32 y1, f32* dx, f32* dy) {
    for (u32 i = 0; i < g_lists.panel_count; i++) {
        const PanelBox& p = g_lists.panels[i];
        if (!((p.x0 + p.x1) / 2 > third) || !((p.y0 + p.y1) / 2 < -third)) continue;
        if (x0 < p.x0 - corner_slack || x1 > p.x1 + corner_slack || y0 < p.y0 - corner_slack ||
            y1 > p.y1 + corner_slack)
            continue;
        f32 hx = 1, hy = 1, ax = 1, ay = 1;
        embr_view_hud_scale(&hx, &hy);
        embr_view_hud_area(&ax, &ay);
        *dx = ax - hx;
        *dy = hy - ay;
        return 1;
    }
    return 0;
}

int embr_wide_place_ui(const PicaVertex* vertices, const u32* slots, u32 count, f32* scale_x, f32* scale_y,
                       f32* offset_x, f32* offset_y, PanelClamp* clamp) {
    read_switches();
    *clamp = PanelClamp{};
    if (count == 0) return 0;
    const bool log = uidbg_due();
    Box b;
    if (!measure(vertices, slots, count, &b)) return 0;
    if (b.wmax > flat_limit * b.wmin) return 0;  // in perspective: not flat
    const Out out{scale_x, scale_y, offset_x, offset_y};
    f32 hs_x = 1, hs_y = 1, ha_x = 1, ha_y = 1;
    embr_view_hud_scale(&hs_x, &hs_y);
    embr_view_hud_area(&ha_x, &ha_y);
    WideTexture t = embr_wide_texture0();
    const int kind = embr_wide_picture_kind();

    // The game's full-view dim.
    if (count <= 6 && sized(t, 8, 8, format_i4) && b.covers() && t.signature() == dim_signature)
        embr_wide_note_full_view_dim(kind);
    // Pieces the HUD rules leave out.
    if (embr_hud_rules_apply() && embr_hud_hide(t.signature(), b.x0, b.x1, b.y0, b.y1)) return 3;
    // The game's pieces that have no place in the wide view.
    if (count > 6) {
        if (count == 12 && sized(t, 64, 64, format_a4) && b.beyond(1.1f) && t.signature() == 0x93b139ce) return 3;
    } else if (t.on && b.x1 < 0 && b.y0 > 0.3f) {
        if ((sized(t, 64, 32, format_a4) && t.signature() == 0x64a44b66) ||
            (sized(t, 32, 32, format_ia8) && t.signature() == 0x257f31fa) ||
            (sized(t, 8, 8, format_i4) && t.signature() == dim_signature))
            return 3;
    }

    // Layers over the whole view, and panels along its edges.
    const bool tall = b.sy() >= full_span, wide = b.sx() >= full_span;
    const bool strip = count > 17 && tall && !wide && b.sx() < 1.5f;
    const u32 address = pica_regs.reg[reg_tex0_address] * 8;
    if (sized(t, 128, 128, format_a4) &&
        (t.signature() == circle_signatures[0] || t.signature() == circle_signatures[1])) {
        out.set(hs_x, hs_y, 0, 0);
        if (log)
            log_printf("uidbg: the world's circle, x %.3f..%.3f y %.3f..%.3f -> scale %.3f %.3f\n", b.x0, b.x1, b.y0,
                       b.y1, hs_x, hs_y);
        return 2;
    }
    if (count == 24 && sized(t, 8, 8, format_i4) && b.beyond(1) && t.signature() == dim_signature) {
        // The black round the world's circle: its edges pushed out so that
        // it covers any wider view.
        out.set(hs_x, hs_y, 0, 0);
        clamp->clamp = true;
        clamp->x_min = b.x0;
        clamp->x_max = b.x1;
        clamp->y_min = b.y0;
        clamp->y_max = b.y1;
        if (log)
            log_printf("uidbg: the black round the world's circle, x %.3f..%.3f y %.3f..%.3f\n", b.x0, b.x1, b.y0,
                       b.y1);
        return with_panel(clamp);
    }
    bool panel = false;
    if ((tall || wide) && !strip) {
        panel = true;
        if (t.on) {
            f32 u0 = 0, u1 = 0, v0 = 0, v1 = 0;
            for (u32 k = 0; k < count; k++) {
                const f32* tc = vertices[slots[k]].tc0;
                u0 = k ? std::min(u0, tc[0]) : tc[0];
                u1 = k ? std::max(u1, tc[0]) : tc[0];
                v0 = k ? std::min(v0, tc[1]) : tc[1];
                v1 = k ? std::max(v1, tc[1]) : tc[1];
            }
            const f32 lo = -copy_range_slack, hi = 1 + copy_range_slack;
            if (t.width >= 64 && t.height >= 64 && u0 >= lo && u1 <= hi && v0 >= lo && v1 <= hi) {
                // A large texture read within its edges: a copy of the
                // screen, or not a panel at all.
                panel = false;
                if (std::fabs((u1 - u0) - 240.0f / f32(t.width)) < copy_ratio_slack &&
                    std::fabs((v1 - v0) - 400.0f / f32(t.height)) < copy_ratio_slack) {
                    out.set(1, 1, 0, 0);
                    if (log)
                        log_printf("uidbg: a copy of the screen, x %.3f..%.3f y %.3f..%.3f (tex %08x)\n", b.x0, b.x1,
                                   b.y0, b.y1, address);
                    return 2;
                }
            }
        }
    }
    if (panel) {
        f32 sx = hs_x, sy = hs_y, ox = 0, oy = 0, origin_x = b.cx(), origin_y = b.cy();
        if (tall) {
            embr_wide_panel_fit(b.y0, b.y1, hs_y, &sy, &oy, &origin_y);
            if (wide) {
                embr_wide_panel_fit(b.x0, b.x1, hs_x, &sx, &ox, &origin_x);
            } else {
                ox = b.cx() < -third ? hs_x - ha_x : b.cx() > third ? ha_x - hs_x : 0;
            }
        } else {
            oy = (1 - hs_y) * b.cy();
            embr_wide_panel_fit(b.x0, b.x1, hs_x, &sx, &ox, &origin_x);
        }
        bool fitted = false;
        if (pica_regs.reg[pica_reg_tex_enable] & 7) {
            clamp->origin_x = origin_x;
            clamp->origin_y = origin_y;
            clamp->stretch_x = sx / hs_x;
            clamp->stretch_y = sy / hs_y;
            fitted = fit_stretch(vertices, slots, count, clamp);
            clamp->stretch = fitted;
        }
        out.set(sx, sy, ox, oy);
        if (log)
            log_printf(
                "uidbg: panel x %.3f..%.3f y %.3f..%.3f -> scale %.3f %.3f off %.3f %.3f, pattern %d (%u vertices, "
                "tex %08x %ux%u key %08x fmt %u, param %08x)\n",
                b.x0, b.x1, b.y0, b.y1, sx, sy, ox, oy, fitted ? 1 : 0, count, address, t.width, t.height,
                t.signature(), t.format, pica_regs.reg[reg_tex_params[0]]);
        return with_panel(clamp);
    }

    // The interface: far from the camera only under the game's layout camera.
    if (!g_sw.any_camera && b.wmin > layout_camera_w && !layout_camera()) {
        if (log)
            log_printf("uidbg: not the interface (no layout camera), x %.3f..%.3f y %.3f..%.3f w %.1f\n", b.x0, b.x1,
                       b.y0, b.y1, b.wmin);
        return 0;
    }
    // The first interface draw of a frame makes the lists of the one before.
    const u32 frame = embr_wide_frame_number();
    if (!g_lists.merged || g_lists.merged_frame != frame) {
        embr_wide_panels_merge();
        g_lists.merged = true;
        g_lists.merged_frame = frame;
    }
    const f32 cx = b.cx(), cy = b.cy();
    const PanelBox* found = nullptr;
    for (u32 i = 0; i < g_lists.panel_count && !found; i++)
        if (contains(g_lists.panels[i], cx, cy)) found = &g_lists.panels[i];
    const f32 h = horizontal_class(b, found);
    const f32 v = vertical_class(b);
    if (kind == 0 && g_lists.recorded_count < embr_panel_box_limit) {
        const bool bar = t.on && t.width == 32 && t.height == 16 &&
                         (t.signature() == bar_signatures[0] || t.signature() == bar_signatures[1]);
        g_lists.recorded[g_lists.recorded_count++] = PanelBox{b.x0, b.x1, b.y0, b.y1, bar};
    }
    if (std::fabs(h) > third && embr_hud_hidden()) return 3;
    const HudPiece piece{b.x0,          b.x1,    b.y0,     b.y1,     cx,    cy,   b.wmin, b.wmax, h,    v,
                         t.signature(), t.width, t.height, t.format, count, kind, hs_x,   hs_y,   ha_x, ha_y};
    return embr_hud_place_piece(piece, scale_x, scale_y, offset_x, offset_y);
}

void embr_wide_apply_panel(PicaVertex* copied, u32 count, const PanelClamp* clamp) {
    if (clamp->clamp) {
        for (u32 k = 0; k < count; k++) {
            f32* p = copied[k].pos;
            const f32 w = p[3];
            if (!(w > 1e-6f)) continue;
            const f32 x = p[0] / w, y = p[1] / w;
            if (x <= clamp->x_min + clamp_edge)
                p[0] = (clamp->x_min - clamp_push) * w;
            else if (x >= clamp->x_max - clamp_edge)
                p[0] = (clamp->x_max + clamp_push) * w;
            if (y <= clamp->y_min + clamp_edge)
                p[1] = (clamp->y_min - clamp_push) * w;
            else if (y >= clamp->y_max - clamp_edge)
                p[1] = (clamp->y_max + clamp_push) * w;
        }
    }
    if (clamp->stretch) {
        for (u32 k = 0; k < count; k++) {
            PicaVertex& v = copied[k];
            const f32 w = v.pos[3];
            if (!(w > 1e-6f)) continue;
            const f32 dx = (v.pos[0] / w - clamp->origin_x) * (clamp->stretch_x - 1);
            const f32 dy = (v.pos[1] / w - clamp->origin_y) * (clamp->stretch_y - 1);
            for (u32 c = 0; c < 6; c++) coordinate(v, c) += dx * clamp->tc_per_x[c] + dy * clamp->tc_per_y[c];
        }
    }
}

PanelLists embr_wide_panel_lists() {
    const Lists& l = g_lists;
    return PanelLists{l.recorded, l.recorded_count, l.panels, l.panel_count,
                      l.groups,   l.group_count,    l.tall,   l.tall_count};
}

void embr_wide_panels_set_recorded(const PanelBox* boxes, u32 count) {
    g_lists.recorded_count = std::min(count, embr_panel_box_limit);
    std::copy(boxes, boxes + g_lists.recorded_count, g_lists.recorded);
}

void embr_wide_panels_reset_for_test() {
    g_lists.recorded_count = g_lists.panel_count = g_lists.group_count = g_lists.tall_count = 0;
    g_lists.merged = false;
    g_lists.merged_frame = 0;
    g_sw = Switches{};
    g_dbg = UiDbg{};
}
