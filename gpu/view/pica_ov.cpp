// The touch screen's picture in the top view: the recorded touch frame is
// drawn a second time, into the top screen's frame buffer, with every draw's
// viewport and scissor moved and scaled to the place the game view chose.
// The game view may leave elements out or shift them, and a bar that the
// touch screen's bottom edge cuts is completed by a mirrored copy. Around
// the replay go the runtime's own shapes. When the game dims the top screen
// while its touch frame is dimmed too, the picture goes in before the dim
// draw, so that the dim covers it.
//
// Everything here runs on the list thread under pica_list_mutex: from the
// display-transfer step, or from inside a list run's draw (the dim).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/fi/fi.h"
#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vs.h"
#include "gpu/view/pica_ov_internal.h"
#include "guest/cpu/guest_mem.h"
#include "platform/system.h"

PicaOvState pica_ov{};

namespace {

constexpr u32 reg_cull = 0x040;
constexpr u32 reg_scissor_mode = 0x065, reg_scissor_pos = 0x066, reg_scissor_size = 0x067;
constexpr u32 reg_viewport_offset = 0x068;
constexpr u32 reg_tex0_size = 0x082, reg_tex0_address = 0x085, reg_tex0_format = 0x08E;
constexpr u32 reg_tev0_source = 0x0C0, reg_tev0_operand = 0x0C1;
constexpr u32 reg_tev3_constant = 0x0DB;
constexpr u32 f24_touch_half_w = 0x45E000;   // 120.0
constexpr u32 f24_touch_half_h = 0x464000;   // 160.0
constexpr u32 touch_w = 240, touch_h = 320;  // the touch screen's buffer, short side first
constexpr f32 min_w = 1e-6f;
// A whole-screen draw that an include scissor narrows to less than this is
// a panel of the picture, not its backdrop.
constexpr i32 whole_scissor_w = 228, whole_scissor_h = 304;
constexpr u32 field_bits = 0xFC00FC00;  // what a position or offset register holds beside x and y

constexpr u32 ovtrace_limit = 12;
constexpr u32 ovkeys_whole_limit = 40;
constexpr u32 ovkeys_box_limit = 400;
constexpr u32 ovat_key_limit = 64;
constexpr u32 ovat_line_limit = 60;
constexpr u32 underlog_limit = 5000;

// The texel bits of each format, for the debug lines' texture bytes.
constexpr u32 texel_bits[16] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8, 0, 0};

// ---- Switches and the debug lines' counts

struct Switches {
    bool read = false;
    bool no_under_dim = false;
    bool ovtrace = false;
    bool underlog = false;
    bool ovkeys = false;
    f64 ovkeys_from = 0;  // the box lines wait until then
    bool ovat = false;
    f32 at_u = 0, at_v = 0;
    int at_key = 0;  // 0 the point as given, 1 every draw's corner, 2 the corner of key's draws
    u32 key = 0;
};

struct Lines {
    u32 ovtrace = 0;
    u32 whole = 0, box = 0;
    u32 at_keys[ovat_key_limit];
    u32 at_key_count = 0;
    u32 at_lines = 0;
    u32 underlog = 0;
    bool bar_said = false;
    bool under_said = false;
};

Switches g_sw;
Lines g_lines;

const Switches& switches() {
    if (g_sw.read) return g_sw;
    g_sw.read = true;
    g_sw.no_under_dim = plat::env_get("VXN_EMBR_NO_UNDER_DIM") != nullptr;
    g_sw.ovtrace = plat::env_get("VXN_EMBR_OVTRACE") != nullptr;
    g_sw.underlog = plat::env_get("VXN_EMBR_UNDERLOG") != nullptr;
    if (const char* keys = plat::env_get("VXN_EMBR_OVKEYS")) {
        g_sw.ovkeys = true;
        const f64 wait = std::atof(keys);
        g_sw.ovkeys_from = wait > 1 ? pica_log_now() + wait : 0;
    }
    if (const char* at = plat::env_get("VXN_EMBR_OVAT")) {
        g_sw.ovat = std::sscanf(at, "%f,%f", &g_sw.at_u, &g_sw.at_v) == 2;
        if (const char* key = plat::env_get("VXN_EMBR_OVKEY")) {
            if (std::strcmp(key, "all") == 0) {
                g_sw.at_key = 1;
            } else {
                g_sw.at_key = 2;
                g_sw.key = u32(std::strtoul(key, nullptr, 16));
            }
        }
    }
    return g_sw;
}

f32 f24(u32 reg) {
    return pica_f24_to_f32(pica_regs.reg[reg]);
}

u32 clamp10(i32 v) {
    return u32(std::clamp(v, 0, 1023));
}

// A position or size register with both corners mapped through the
// placement, each clamped to the register's 10 bits.
u32 place_corner(u32 recorded, const TouchPlacement& p) {
    const i32 x = pica_round(f32(recorded & 0x3FF) * p.scale_x + p.offset_x);
    const i32 y = pica_round(f32(recorded >> 16 & 0x3FF) * p.scale_y + p.offset_y);
    return (recorded & field_bits) | clamp10(x) | clamp10(y) << 16;
}

// The recorded scissor placed: an excluding box keeps its mode with its
// corners mapped; any other becomes an including box over its placed
// rectangle (the whole touch screen when it was off).
void write_scissor(const PicaReplayRegs& c, const TouchPlacement& p) {
    const u32 mode = c.scissor[0] & 3;
    if (mode == 1) {
        pica_reg_write_full(reg_scissor_mode, c.scissor[0]);
        pica_reg_write_full(reg_scissor_pos, place_corner(c.scissor[1], p));
        pica_reg_write_full(reg_scissor_size, place_corner(c.scissor[2], p));
        return;
    }
    f32 x_from = 0, x_to = touch_w, y_from = 0, y_to = touch_h;
    if (mode != 0) {
        const u32 size_x = c.scissor[2] & 0x3FF, size_y = c.scissor[2] >> 16 & 0x3FF;
        x_from = f32(c.scissor[1] & 0x3FF);
        y_from = f32(c.scissor[1] >> 16 & 0x3FF);
        // The size register holds the box's far corner.
        x_to = size_x > touch_w - 2 ? f32(touch_w) : f32(size_x + 1);
        y_to = size_y > touch_h - 2 ? f32(touch_h) : f32(size_y + 1);
    }
    const i32 x0 = i32(std::floor(x_from * p.scale_x + p.offset_x));
    const i32 y0 = i32(std::floor(y_from * p.scale_y + p.offset_y));
    const i32 x1 = i32(std::ceil(x_to * p.scale_x + p.offset_x));
    const i32 y1 = i32(std::ceil(y_to * p.scale_y + p.offset_y));
    const i32 pos_x = std::max(x0, 0), pos_y = std::max(y0, 0);
    i32 size_x = std::min(x1 - 1, 1023);
    // A box that comes to nothing stays empty: its far corner before its
    // near one.
    if (size_x < pos_x) size_x = std::max(pos_x - 1, 0);
    pica_reg_write_full(reg_scissor_mode, 3);
    pica_reg_write_full(reg_scissor_pos, clamp10(pos_x) | clamp10(pos_y) << 16);
    pica_reg_write_full(reg_scissor_size, clamp10(std::clamp(y1 - 1, 0, 1023)) << 16 | clamp10(size_x));
}

// ---- Texture facts for the debug lines

struct TexFacts {
    u32 pa, width, height, format;
};

TexFacts tex0() {
    const u32* r = pica_regs.reg;
    return {r[reg_tex0_address] * 8, r[reg_tex0_size] >> 16 & 0x7FF, r[reg_tex0_size] & 0x7FF,
            r[reg_tex0_format] & 0xF};
}

u64 tex0_data_hash(const TexFacts& t) {
    const u64 size = u64(t.width) * t.height * texel_bits[t.format] / 8;
    const u32 va = pica_pa_to_va(t.pa & 0x7FFFFFF8);
    const u8* bytes = size && va ? guest_mem_range(va, size) : nullptr;
    // A texture this list drew into is hashed as drawn.
    if (bytes) pica_view_gpu().draw_flush_over(va, size);
    return bytes ? pica_view().texture_data_hash(bytes, t.width, t.height, t.format) : 0;
}

// ---- The draw's test, in its steps

struct Box {
    f32 x_from, x_to, y_from, y_to;
};

struct TouchBox {
    f32 u_from, u_to, v_from, v_to;
};

// The clip box over the draw's vertices; false when a vertex cannot be
// projected.
bool clip_box(const PicaVertex* v, const u32* slots, u32 n, Box* box) {
    *box = {1e9f, -1e9f, 1e9f, -1e9f};
    for (u32 i = 0; i < n; i++) {
        const f32* p = v[slots[i]].pos;
        if (!(p[3] > min_w)) return false;
        const f32 x = p[0] / p[3], y = p[1] / p[3];
        box->x_from = std::min(box->x_from, x);
        box->x_to = std::max(box->x_to, x);
        box->y_from = std::min(box->y_from, y);
        box->y_to = std::max(box->y_to, y);
    }
    return true;
}

bool whole_screen(const Box& b) {
    const f32 e = pica_whole_screen_edge;
    return b.x_from <= -e && b.x_to >= e && b.y_from <= -e && b.y_to >= e;
}

// The draw's box on the touch screen (u from the left, v from the top), by
// the viewport it was recorded with.
TouchBox touch_box(const Box& b) {
    const PicaOvState& o = pica_ov;
    return {
        320 - ((b.y_to + 1) * o.half_h + f32(o.offset_y)),
        320 - ((b.y_from + 1) * o.half_h + f32(o.offset_y)),
        240 - ((b.x_to + 1) * o.half_w + f32(o.offset_x)),
        240 - ((b.x_from + 1) * o.half_w + f32(o.offset_x)),
    };
}

// Whole-screen draws are the touch screen's own backdrops, which would
// cover the top screen's picture: they are left out, unless an including
// scissor narrows them to a panel. The scissor is measured as recorded, in
// touch-screen pixels, so that the rule does not change with the scale of
// the placement.
int whole_screen_rule(const Box& b, u32 signature, u32 n) {
    const u32* r = pica_regs.reg;
    const Switches& sw = switches();
    if (sw.ovkeys && g_lines.whole < ovkeys_whole_limit) {
        g_lines.whole++;
        const TexFacts t = tex0();
        pica_printf(
            "ovkeys: whole %08x box x %.2f..%.2f y %.2f..%.2f (%u vertices) tex %08x %ux%u fmt %u scissor %08x "
            "%08x %08x\n",
            signature, f64(b.x_from), f64(b.x_to), f64(b.y_from), f64(b.y_to), n, t.pa, t.width, t.height, t.format,
            r[reg_scissor_mode], r[reg_scissor_pos], r[reg_scissor_size]);
    }
    if (pica_ov.under_dim_pass && (r[pica_reg_tex_enable] & 1) && signature == pica_touch_dim_signature) return 1;
    const u32* s = pica_ov.scissor;
    if ((s[0] & 3) == 3) {
        const i32 w = i32(s[2] & 0x3FF) - i32(s[1] & 0x3FF) + 1;
        const i32 h = i32(s[2] >> 16 & 0x3FF) - i32(s[1] >> 16 & 0x3FF) + 1;
        if (w < whole_scissor_w || h < whole_scissor_h) return -1;
    }
    return 1;
}

void box_lines(const Box& b, const TouchBox& t, u32 signature, u32 n) {
    const Switches& sw = switches();
    const u32* r = pica_regs.reg;
    if (sw.ovkeys && g_lines.box < ovkeys_box_limit && (sw.ovkeys_from == 0 || pica_log_now() >= sw.ovkeys_from)) {
        g_lines.box++;
        const TexFacts x = tex0();
        pica_printf(
            "ovkeys: %08x box x %.2f..%.2f y %.2f..%.2f, touch x %.0f..%.0f y %.0f..%.0f (%u vertices) tex %08x "
            "%ux%u fmt %u units %x stencil %08x\n",
            signature, f64(b.x_from), f64(b.x_to), f64(b.y_from), f64(b.y_to), f64(t.u_from), f64(t.u_to),
            f64(t.v_from), f64(t.v_to), n, x.pa, x.width, x.height, x.format, r[pica_reg_tex_enable] & 7,
            r[pica_reg_stencil_test]);
    }
    if (!sw.ovat || g_lines.at_lines >= ovat_line_limit) return;
    f32 u = sw.at_u, v = sw.at_v;
    if (sw.at_key == 1 || (sw.at_key == 2 && signature == sw.key)) {
        u = t.u_from;
        v = t.v_from;
    } else if (sw.at_key == 2) {
        return;
    }
    if (u < t.u_from || u > t.u_to || v < t.v_from || v > t.v_to) return;
    const u32 key = signature ^ u32(i32(7 * t.u_from + 131 * t.v_from + 1009 * t.u_to));
    u32* end = g_lines.at_keys + g_lines.at_key_count;
    if (std::find(g_lines.at_keys, end, key) != end) return;
    if (g_lines.at_key_count < ovat_key_limit) g_lines.at_keys[g_lines.at_key_count++] = key;
    g_lines.at_lines++;
    const TexFacts x = tex0();
    pica_printf(
        "ovat: %08x touch x %.1f..%.1f y %.1f..%.1f (%u vertices) tex %08x %ux%u fmt %u (hash %016llX), units %x, "
        "tev0 %08x %08x\n",
        signature, f64(t.u_from), f64(t.u_to), f64(t.v_from), f64(t.v_to), n, x.pa, x.width, x.height, x.format,
        static_cast<unsigned long long>(tex0_data_hash(x)), r[pica_reg_tex_enable] & 7, r[reg_tev0_source],
        r[reg_tev0_operand]);
}

// The bar the touch screen's bottom cuts: cut at its line here, the rest
// comes as its mirrored copy.
void cut_bar(u32 signature, const TouchBox& t, f32 line) {
    PicaOvState& o = pica_ov;
    o.mirror_wanted = true;
    o.mirror_line = line;
    o.mirror_top = t.v_from;
    if (!g_lines.bar_said) {
        g_lines.bar_said = true;
        pica_printf("pica: a bar the touch screen's bottom cuts (%08x, lines %.0f to %.0f): mirrored below line %.0f\n",
                    signature, f64(t.v_from), f64(t.v_to), f64(line));
    }
    const TouchPlacement& p = pica_placement;
    const i32 cut = i32(std::floor((240 - line) * p.scale_x + p.offset_x));
    u32* r = pica_regs.reg;
    if ((o.scissor[0] & 3) == 0) {
        pica_reg_write_full(reg_scissor_mode, 3);
        pica_reg_write_full(reg_scissor_pos, 0);
        pica_reg_write_full(reg_scissor_size, 0x3FF03FF);
    }
    if (i32(r[reg_scissor_pos] & 0x3FF) < cut)
        pica_reg_write_full(reg_scissor_pos, (r[reg_scissor_pos] & ~0x3FFu) | clamp10(cut));
}

u32 shift_corner(u32 value, i32 dx, i32 dy) {
    const i32 x = i32(value & 0x3FF) + dx, y = i32(value >> 16 & 0x3FF) + dy;
    return (value & field_bits) | clamp10(x) | clamp10(y) << 16;
}

void shift_element(u32 signature, const TouchBox& t) {
    f32 dx = 0;
    const f32 dy = pica_view().element_offset(signature, t.u_from, t.u_to, t.v_from, t.v_to, &dx);
    if (dx == 0 && dy == 0) return;
    const i32 ix = pica_round(dx), iy = pica_round(dy);
    const u32 placed = pica_ov.placed_offset;
    const u32 x = u32(pica_s10(placed & 0x3FF) + ix) & 0x3FF;
    const u32 y = u32(pica_s10(placed >> 16 & 0x3FF) + iy) & 0x3FF;
    pica_reg_write_full(reg_viewport_offset, (placed & field_bits) | x | y << 16);
    const u32* r = pica_regs.reg;
    if ((r[reg_scissor_mode] & 3) == 0 || pica_ov.mirror_draw) return;
    pica_reg_write_full(reg_scissor_pos, shift_corner(r[reg_scissor_pos], ix, iy));
    pica_reg_write_full(reg_scissor_size, shift_corner(r[reg_scissor_size], ix, iy));
}

// ---- The replay

void trace_draw(const PicaReplayRegs& c, f32 placed_w, f32 placed_h, u32 placed_offset) {
    if (!switches().ovtrace || g_lines.ovtrace >= ovtrace_limit) return;
    g_lines.ovtrace++;
    const TouchPlacement& p = pica_placement;
    pica_printf(
        "ovtrace: draw vp %.1f x %.1f off %08x scissor %08x %08x %08x -> vp %.1f x %.1f off %08x (base %u, place "
        "%.1f %.1f %.3f %.3f)\n",
        f64(pica_f24_to_f32(c.half_w)), f64(pica_f24_to_f32(c.half_h)), c.offset, c.scissor[0], c.scissor[1],
        c.scissor[2], f64(placed_w), f64(placed_h), placed_offset, pica_touch.base_row, f64(p.offset_x),
        f64(p.offset_y), f64(p.scale_x), f64(p.scale_y));
}

// The bar's mirrored copy: the draw again, reflected about the bar's line
// and cut to the part below it.
void mirrored_copy(const TouchRecord& e, f32 placed_w) {
    PicaOvState& o = pica_ov;
    const TouchPlacement& p = pica_placement;
    u32* r = pica_regs.reg;
    const f32 line = (240 - o.mirror_line) * p.scale_x + p.offset_x;
    const f32 placed_x = f32(pica_s10(o.placed_offset & 0x3FF));
    o.mirror_offset = (line - placed_x - placed_w) * 2 / placed_w;
    const u32 kept[4] = {r[reg_cull], r[reg_scissor_mode], r[reg_scissor_pos], r[reg_scissor_size]};
    const i32 from = i32(std::floor((240 - (2 * o.mirror_line - o.mirror_top)) * p.scale_x + p.offset_x));
    const i32 to = i32(std::ceil(line)) - 1;
    pica_reg_write_full(reg_cull, kept[0] & ~3u);
    pica_reg_write_full(reg_scissor_mode, 3);
    pica_reg_write_full(reg_scissor_pos, (kept[2] & ~0x3FFu) | (u32(std::max(from, 0)) & 0x3FF));
    pica_reg_write_full(reg_scissor_size, (kept[3] & ~0x3FFu) | (u32(std::max(to, 0)) & 0x3FF));
    o.mirror_draw = true;
    pica_reg_write(e.reg, e.value, e.mask);
    o.mirror_draw = false;
    pica_reg_write_full(reg_cull, kept[0]);
    pica_reg_write_full(reg_scissor_mode, kept[1]);
    pica_reg_write_full(reg_scissor_pos, kept[2]);
    pica_reg_write_full(reg_scissor_size, kept[3]);
}

void replay_draw(const PicaReplayRegs& c, const TouchRecord& e) {
    PicaOvState& o = pica_ov;
    const TouchPlacement& p = pica_placement;
    const f32 half_w = pica_f24_to_f32(c.half_w), half_h = pica_f24_to_f32(c.half_h);
    const f32 placed_w = half_w * p.scale_x, placed_h = half_h * p.scale_y;
    const u32 placed_offset = pica_place_offset(c.offset, p);
    trace_draw(c, placed_w, placed_h, placed_offset);
    pica_reg_write_full(pica_reg_viewport_half_w, pica_f32_to_f24(placed_w));
    pica_reg_write_full(pica_reg_viewport_half_h, pica_f32_to_f24(placed_h));
    pica_reg_write_full(reg_viewport_offset, placed_offset);
    o.placed_offset = placed_offset;
    write_scissor(c, p);
    o.half_w = half_w;
    o.half_h = half_h;
    o.offset_x = pica_s10(c.offset & 0x3FF);
    o.offset_y = pica_s10(c.offset >> 16 & 0x3FF);
    std::memcpy(o.scissor, c.scissor, sizeof o.scissor);
    o.mirror_wanted = false;
    pica_reg_write(e.reg, e.value, e.mask);
    if (o.mirror_wanted && placed_w > 0) mirrored_copy(e, placed_w);
    o.mirror_wanted = false;
}

bool is_draw(u32 reg) {
    return reg == pica_reg_draw_arrays || reg == pica_reg_draw_elements;
}

void replay() {
    PicaReplayRegs copies = pica_replay_start();
    const TouchRecording& frame = pica_touch.replay;
    for (u32 i = 0; i < frame.count; i++) {
        const TouchRecord& e = frame.entries[i];
        if (pica_replay_keeps_fb(e.reg) || pica_replay_merge(&copies, e)) continue;
        if (is_draw(e.reg)) {
            replay_draw(copies, e);
        } else {
            pica_reg_write(e.reg, e.value, e.mask);
        }
    }
}

void underlog_dim(bool picture) {
    if (!switches().underlog || g_lines.underlog >= underlog_limit) return;
    g_lines.underlog++;
    pica_printf("under: dim, fi %d, left eye's %d, menu %d/%d\n", picture ? 1 : 0, pica_touch.touch_seen ? 1 : 0,
                fi_frame_overlay_shown(), pica_view().overlay_wanted());
}

}  // namespace

// ---- What the picture and the HUD share

PicaReplayRegs pica_replay_start() {
    const u32* r = pica_regs.reg;
    return {f24_touch_half_w, f24_touch_half_h, {r[reg_scissor_mode], r[reg_scissor_pos], r[reg_scissor_size]}, 0};
}

bool pica_replay_merge(PicaReplayRegs* c, const TouchRecord& e) {
    u32* into;
    switch (e.reg) {
    case pica_reg_viewport_half_w: into = &c->half_w; break;
    case pica_reg_viewport_half_h: into = &c->half_h; break;
    case reg_scissor_mode: into = &c->scissor[0]; break;
    case reg_scissor_pos: into = &c->scissor[1]; break;
    case reg_scissor_size: into = &c->scissor[2]; break;
    case reg_viewport_offset: into = &c->offset; break;
    default: return false;
    }
    u32 bytes = 0;
    for (u32 b = 0; b < 4; b++)
        if (e.mask >> b & 1) bytes |= 0xFFu << (8 * b);
    *into ^= (e.value ^ *into) & bytes;
    return true;
}

bool pica_replay_keeps_fb(u32 reg) {
    return reg == 0x110 || reg == 0x111 || (reg >= 0x116 && reg <= 0x11F);
}

i32 pica_round(f32 v) {
    return i32(std::lround(v));
}

i32 pica_s10(u32 bits) {
    return i32(bits << 22) >> 22;
}

u32 pica_place_offset(u32 recorded, const TouchPlacement& p) {
    const i32 x = pica_round(f32(pica_s10(recorded & 0x3FF)) * p.scale_x + p.offset_x);
    const i32 y = pica_round(f32(pica_s10(recorded >> 16 & 0x3FF)) * p.scale_y + p.offset_y);
    return (u32(x) & 0x3FF) | (recorded & field_bits) | ((u32(y) << 16) & 0x3FF0000);
}

void pica_write_top_fb() {
    const PicaFbRecord& t = pica_touch.top;
    const u32 want[5][2] = {{pica_reg_depth_format, t.depth_format},
                            {pica_reg_colour_format, t.colour_format},
                            {pica_reg_depth_buffer, t.depth_buffer},
                            {pica_reg_colour_buffer, t.colour_buffer},
                            {pica_reg_fb_size, t.dimensions}};
    for (const auto& w : want)
        if (pica_regs.reg[w[0]] != w[1]) pica_reg_write_full(w[0], w[1]);
}

void pica_state_save(StateBuffer* saved) {
    saved->size = 0;
    pica_state_write(saved);
}

void pica_state_restore(const StateBuffer& saved) {
    StateReader in{saved.data, saved.size};
    pica_state_read(&in);
}

// ---- The queries of the draw path and the renderers

int pica_own_draws_active() {
    return pica_ov.own_draws ? 1 : 0;
}

int pica_ov_mirror(f32* offset) {
    if (!pica_ov.mirror_draw) return 0;
    *offset = pica_ov.mirror_offset;
    return 1;
}

int pica_ov_skip_draw(const PicaVertex* vertices, const u32* slots, u32 n) {
    PicaOvState& o = pica_ov;
    if (!o.own_draws || o.own_geometry) return 0;
    if (!vertices) n = 0;
    Box box{};
    if (n == 0) {
        if (const int hud = pica_hud_skip(nullptr); hud >= 0) return hud;
    } else if (!clip_box(vertices, slots, n, &box)) {
        // A vertex behind the eye: the HUD passes cannot place such a draw;
        // the picture draws it as it is.
        return pica_hud.capture_pass || pica_hud.placement_pass ? 1 : 0;
    } else {
        const f32 b[4] = {box.x_from, box.x_to, box.y_from, box.y_to};
        if (const int hud = pica_hud_skip(b); hud >= 0) return hud;
    }
    const u32 s = pica_tex0_hash();
    if (n != 0 && whole_screen(box)) {
        if (const int rule = whole_screen_rule(box, s, n); rule >= 0) return rule;
    }
    const TouchBox t = touch_box(box);
    if (n != 0) {
        box_lines(box, t, s, n);
        if (o.element_pass) {
            pica_view().note_element(s, t.u_from, t.u_to, t.v_from, t.v_to);
            pica_view().note_alpha(s, f32(pica_regs.reg[reg_tev3_constant] >> 24) / 255.0f);
        }
        if (!o.mirror_draw) {
            f32 line = 0;
            if (pica_view().dialog_line(s, t.u_from, t.u_to, t.v_from, t.v_to, &line)) cut_bar(s, t, line);
        }
        shift_element(s, t);
    }
    return pica_view().skip(s, t.u_from, t.u_to, t.v_from, t.v_to) ? 1 : 0;
}

// ---- Drawing the picture

void pica_ov_draw() {
    PicaOvState& o = pica_ov;
    TouchPlacement placement{};
    f32 alpha = 0;
    if (!pica_view().opacity(&placement, &alpha)) return;
    StateBuffer saved{};
    pica_state_save(&saved);
    o.own_draws = true;
    if (!fi_picture_active() && !pica_touch.right_eye_copy) {
        o.element_pass = true;
        pica_view().frame_begin();
    }
    pica_placement = placement;
    pica_write_top_fb();
    // The shapes under the picture.
    o.own_geometry = true;
    if (alpha > 0) pica_own_backdrop(alpha);
    f32 circle[3];
    if (pica_view().pull_button(circle)) pica_own_pull_ring(circle);
    f32 box[4], colour[4];
    if (pica_view().title_backdrop(box, colour)) pica_own_title_backdrop(box, colour);
    o.own_geometry = false;
    pica_state_restore(saved);
    pica_write_top_fb();
    replay();
    pica_flush_immediate();
    if (o.element_pass) {
        pica_view().frame_end();
        o.element_pass = false;
    }
    // The touch marker over it.
    f32 point[3];
    if (pica_view().touch_marker(point)) {
        o.own_geometry = true;
        pica_own_touch_marker(point);
        o.own_geometry = false;
    }
    pica_state_restore(saved);
    o.own_draws = false;
    std::free(saved.data);
}

void pica_under_dim(int indexed) {
    PicaTouchState& t = pica_touch;
    PicaOvState& o = pica_ov;
    const bool picture = fi_picture_active();
    if (o.own_draws || t.drawn_under[picture ? 1 : 0] || switches().no_under_dim) return;
    if (!t.top.valid || t.replay.count == 0 || t.replay.draws == 0) return;
    const bool dim = pica_view().top_dim(indexed) != 0;
    if (dim) underlog_dim(picture);
    if (!dim) return;
    bool right_eye = false;
    if (picture) {
        if (!fi_frame_overlay_shown()) return;
    } else if (t.touch_seen) {
        // The left eye's drawing.
        if (!pica_view().overlay_wanted()) return;
    } else {
        // The right eye's drawing: only a stereoscopic picture shows it.
        if (!t.armed || !t.right.valid || !t.overlay_shown || pica_view_gpu().stereo_mode() == 0) return;
        right_eye = true;
    }
    if (!pica_view().dimmed()) return;
    if (!g_lines.under_said) {
        g_lines.under_said = true;
        pica_printf("pica: the touch screen's menu drawn under the top screen's dim\n");
    }
    o.under_dim_pass = true;
    t.drawn_under[picture ? 1 : 0] = true;
    if (right_eye) {
        const PicaFbRecord top = t.top;
        t.top = t.right;
        t.right_eye_copy = true;
        pica_ov_draw();
        t.right_eye_copy = false;
        t.top = top;
    } else {
        pica_ov_draw();
    }
    o.under_dim_pass = false;
}

void pica_ov_test_reset() {
    pica_ov = PicaOvState{};
    g_sw = Switches{};
    g_lines = Lines{};
}
