// Frame interpolation's blend of a draw: during an in-between picture each
// draw of the newest frame is pointed at the copy of its buffers and its
// float uniforms are blended, vector by vector, towards its partner's in the
// frame before at the picture's moment. Batches of separately placed
// objects, effects, flat draws and the game's fades are drawn as in the
// newest frame; inside other draws, runs of changed vectors that jump,
// tables that moved along and small step values stay as they are, and the
// rest moves linearly. Everything is given back right after the draw.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "gpu/fi/fi_internal.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"

namespace {

constexpr u32 vertex_reg_count = 2 + fi_attr_buffer_count;  // 0x200, 0x227, the offsets
constexpr u32 tex0_address_reg = 0x085;
constexpr u32 depth_test_bit = 1u << 0;    // register 0x107
constexpr u32 depth_write_bit = 1u << 12;  // register 0x107
constexpr f32 jump_scale = 0.4f;           // a change beyond this share of the values' size jumps
constexpr f32 table_share = 0.25f;         // a shifted run this much closer is a table that moved
constexpr int table_shift_limit = 12;
constexpr f32 step_limit = 16;  // step values: small whole multiples of 1/64
constexpr f32 step_unit = 64;
constexpr u32 effect_extra_vectors = 8;  // an effect changes 3 vectors a quad and these more
constexpr u32 effect_quads_min = 2, effect_quads_max = 64;
constexpr u32 batch_place_min = 10;  // a place's x, y and z lie beyond this
constexpr int vbcheck_trace_limit = 400;
constexpr int blend_trace_limit = 3000;
constexpr u32 vbcheck_summary_every = 500;
constexpr u64 jumps_summary_every = 2000;
constexpr int align_line_limit = 60;  // in the whole run
constexpr int align_then_lines = 6;

// The draw in progress (GX thread, fi_lock held by the picture).
u32 g_saved_regs[vertex_reg_count];
bool g_regs_saved = false;
PicaVec4 g_backup[fi_uniform_count];
bool g_backup_set = false;

u32 g_jump_counts[fi_uniform_count];
u64 g_jump_total = 0;
u32 g_as_recorded = 0, g_changed = 0;
int g_vbcheck_counter = 0, g_batch_counter = 0, g_2d_counter = 0, g_run_counter = 0;
int g_align_lines = 0;
u32 g_align_picture = ~0u;
int g_align_then = 0;

u32 offset_reg(u32 i) {
    return pica_reg_loader_first + 3 * i;
}

FiDrawKey live_key() {
    const u32* r = pica_regs.reg;
    return {r[pica_reg_vs_entry] & 0xFFFF, r[pica_reg_loader_first], r[pica_reg_index_buffer],
            r[pica_reg_vertex_count],      r[tex0_address_reg],      r[pica_reg_colour_buffer]};
}

bool first_four_equal(const FiDrawKey& a, const FiDrawKey& b) {
    return a.shader == b.shader && a.vertices == b.vertices && a.indices == b.indices && a.count == b.count;
}

bool in_range(i32 n, bool on, i32 first, i32 last) {
    return on && n >= first && n <= last;
}

std::string vector_text(int i, const PicaVec4& from, const PicaVec4& to) {
    char t[160];
    std::snprintf(t, sizeof t, " c%d (%g %g %g %g)->(%g %g %g %g)", i, from.c[0], from.c[1], from.c[2], from.c[3],
                  to.c[0], to.c[1], to.c[2], to.c[3]);
    return t;
}

// ---- The alignment trace

// The draws after an alignment line, in the same picture.
void align_then(i32 n, bool overlay) {
    if (g_align_then <= 0 || g_align_picture != fi_pictures_made()) return;
    g_align_then--;
    const FiFrame* f = fi_picture.frame;
    const FiDrawKey k = live_key();
    const FiDrawKey rec = n >= 0 && n < f->draw_count ? f->draws[n].key : FiDrawKey{};
    fi_printf("fi align:   then draw %d run again is %x %x %x %x %x; recorded there %x %x %x %x %x%s\n", n, k.shader,
              k.vertices, k.indices, k.count, k.texture, rec.shader, rec.vertices, rec.indices, rec.count, rec.texture,
              overlay ? " (overlay)" : "");
}

void align(i32 n) {
    const u32 picture = fi_pictures_made();
    if (g_align_then > 0 && g_align_picture == picture) {
        align_then(n, false);
        return;
    }
    const FiFrame* f = fi_picture.frame;
    if (n >= f->draw_count || g_align_picture == picture || g_align_lines >= align_line_limit) return;
    const FiDrawKey k = live_key();
    const FiDrawKey& rec = f->draws[n].key;
    if (first_four_equal(k, rec)) return;
    g_align_picture = picture;
    g_align_lines++;
    g_align_then = align_then_lines;
    char t[300];
    std::snprintf(t, sizeof t,
                  "fi align: picture %u draw %d of %d run again is %x %x %x %x %x %x; recorded there %x %x %x %x %x %x",
                  picture, n, f->draw_count, k.shader, k.vertices, k.indices, k.count, k.texture, k.target, rec.shader,
                  rec.vertices, rec.indices, rec.count, rec.texture, rec.target);
    std::string line = t;
    for (int d : {-2, -1, 1, 2}) {
        const i64 at = i64(n) + d;
        if (at < 0 || at >= f->draw_count || !first_four_equal(k, f->draws[at].key)) continue;
        std::snprintf(t, sizeof t, " (= recorded %+d)", d);
        line += t;
    }
    fi_printf("%s\n", line.c_str());
}

// ---- The draw's buffers

// The draw reads the copy of its vertex and index data as recorded.
void point_at_copy(const FiDraw* d, int indexed) {
    u32* r = pica_regs.reg;
    g_saved_regs[0] = r[pica_reg_attr_base];
    g_saved_regs[1] = r[pica_reg_index_buffer];
    for (u32 i = 0; i < fi_attr_buffer_count; i++) g_saved_regs[2 + i] = r[offset_reg(i)];
    r[pica_reg_attr_base] = (r[pica_reg_attr_base] & 0xE0000000) | (d->copy_address / 8);
    if (indexed) r[pica_reg_index_buffer] = (r[pica_reg_index_buffer] & 0xF0000000) | d->copy_index_offset;
    for (u32 i = 0; i < fi_attr_buffer_count; i++)
        r[offset_reg(i)] = (r[offset_reg(i)] & 0xF0000000) | d->copy_offsets[i];
    g_regs_saved = true;
}

// The game's own guest address of a buffer at offset from the draw's base.
u32 game_address(u32 offset) {
    const u32 base = g_regs_saved ? g_saved_regs[0] : pica_regs.reg[pica_reg_attr_base];
    const u64 pa = u64(base) * 8 + (offset & 0x0FFFFFFF);
    return pa <= 0xFFFFFFFFull ? pica_pa_to_va(u32(pa)) : 0;
}

void vbcheck(i32 n, const FiDraw* d) {
    u32 index_hash = 0;
    const u32 vertex_hash = fi_draw_buffer_hashes(&index_hash);
    const bool indices = index_hash != d->index_hash, vertices = vertex_hash != d->vertex_hash;
    if (!indices && !vertices) {
        g_as_recorded++;
    } else {
        g_changed++;
        if (fi_log_due(&g_vbcheck_counter, vbcheck_trace_limit)) {
            const u32 vertex_offset = g_regs_saved ? g_saved_regs[2] : pica_regs.reg[pica_reg_loader_first];
            const u32 index_word = g_regs_saved ? g_saved_regs[1] : pica_regs.reg[pica_reg_index_buffer];
            fi_printf(
                "fi buffers: draw %d (key %x %x %x %x) run again with %s%s changed since its frame was recorded "
                "(vertices at %08x, indices at %08x, %s)\n",
                n, d->key.shader, d->key.vertices, d->key.indices, d->key.count, indices ? "its indices" : "",
                vertices ? (indices ? " and vertices" : "its vertices") : "", game_address(vertex_offset),
                game_address(index_word), d->copy_address ? "copied" : "not copied");
        }
    }
    if ((g_as_recorded + g_changed) % vbcheck_summary_every == 0)
        fi_printf("fi buffers: %u draws run again with their buffers as recorded, %u changed\n", g_as_recorded,
                  g_changed);
}

bool held(i32 n, const FiDraw* d) {
    const FiSwitches& s = fi_switches();
    if (in_range(n, s.hold, s.hold_first, s.hold_last)) return true;
    for (u32 i = 0; i < s.hold_tex_count; i++)
        if (s.hold_tex[i] == d->key.texture) return true;
    for (u32 i = 0; i < s.hold_shader_count; i++)
        if (s.hold_shader[i] == d->key.shader) return true;
    return false;
}

// ---- Draws drawn as in frame N

// A matched draw left as in N: it counts as one with a jump.
void as_in_n(bool batch) {
    fi_summary.matched++;
    fi_summary.with_jump++;
    if (batch) fi_summary.batches++;
    fi_picture.run_again++;
    fi_picture.with_jump++;
}

// Separately placed objects, each moved by a vector of its own (w 0 and far
// from the origin): their order may change from frame to frame.
bool is_batch(i32 n, const FiDraw* d, const PicaVec4* now) {
    const u32 count = d->key.count;
    if (count < 6 || count % 6 != 0) return false;
    u32 places = 0;
    std::string line;
    const bool log = fi_switches().batchlog;
    for (u32 i = 0; i < fi_uniform_count; i++) {
        if (!(d->own_rows[i / 32] >> (i % 32) & 1)) continue;
        const PicaVec4& v = now[i];
        if (v.c[3] != 0 || !(std::fabs(v.c[0]) > batch_place_min && std::fabs(v.c[1]) > batch_place_min &&
                             std::fabs(v.c[2]) > batch_place_min))
            continue;
        places++;
        if (log) {
            char t[100];
            std::snprintf(t, sizeof t, " c%u (%g %g %g)", i, v.c[0], v.c[1], v.c[2]);
            line += t;
        }
    }
    if (places < 1 || 2 * places < count / 6) return false;
    if (log && fi_log_due(&g_batch_counter, blend_trace_limit)) {
        const FiDrawKey& k = d->key;
        fi_printf("fi batch: draw %d (%u places), key %x %x %x %x %x %x:%s\n", n, places, k.shader, k.vertices,
                  k.indices, k.count, k.texture, k.target, line.c_str());
    }
    return true;
}

// Particle-like quads without depth writes whose vectors nearly all changed.
bool is_effect(i32 n, const FiDraw* d, const PicaVec4* now, const PicaVec4* partner) {
    const u32 count = d->key.count;
    if (count % 6 != 0) return false;
    const u32 quads = count / 6;
    if (quads < effect_quads_min || quads > effect_quads_max) return false;
    if (pica_regs.reg[pica_reg_depth_colour_mask] & depth_write_bit) return false;
    u32 changed = 0;
    for (u32 i = 0; i < fi_uniform_count; i++)
        if (std::memcmp(&now[i], &partner[i], sizeof(PicaVec4)) != 0) changed++;
    if (changed < 3 * quads + effect_extra_vectors) return false;
    if (fi_switches().batchlog && fi_log_due(&g_batch_counter, blend_trace_limit)) {
        const FiDrawKey& k = d->key;
        fi_printf("fi effect: draw %d (%u quads, %u vectors changed), key %x %x %x %x %x\n", n, quads, changed,
                  k.shader, k.vertices, k.indices, k.count, k.texture);
    }
    return true;
}

void log_flat(i32 n, i32 m, const FiDraw* d, const PicaVec4* now, const PicaVec4* partner) {
    if (!fi_switches().log_2d || !fi_log_due(&g_2d_counter, blend_trace_limit)) return;
    const FiDrawKey& k = d->key;
    char t[200];
    std::snprintf(t, sizeof t, "fi 2d: picture %u draw %d <- %d key %x %x %x %x %x t %.2f:", fi_pictures_made(), n, m,
                  k.shader, k.vertices, k.indices, k.count, k.texture, fi_picture.moment);
    std::string line = t;
    for (u32 i = 0; i < fi_uniform_count; i++)
        if (std::memcmp(&now[i], &partner[i], sizeof(PicaVec4)) != 0) line += vector_text(int(i), partner[i], now[i]);
    fi_printf("%s\n", line.c_str());
}

// ---- The blend

// The largest of the values, NaNs left out, from 0 (what fmax gives, without
// its call: a NaN never compares greater).
f32 max4(const f32 v[4]) {
    f32 m = 0;
    for (int k = 0; k < 4; k++) m = v[k] > m ? v[k] : m;
    return m;
}

f32 change_of(const PicaVec4& l, const PicaVec4& p) {
    // Most vectors of a draw are the partner's to the bit: their change is 0
    // (a NaN's or an infinity's difference with itself is a NaN, left out).
    if (std::memcmp(&l, &p, sizeof l) == 0) return 0;
    const f32 d[4] = {std::fabs(p.c[0] - l.c[0]), std::fabs(p.c[1] - l.c[1]), std::fabs(p.c[2] - l.c[2]),
                      std::fabs(p.c[3] - l.c[3])};
    return max4(d);
}

// The change leaves NaNs out, but a blend towards a NaN would put one where
// frame N has a number: such a vector counts as a change that is not finite.
bool nan_in_partner(const PicaVec4& l, const PicaVec4& p) {
    for (int k = 0; k < 4; k++)
        if (std::isnan(p.c[k]) && !std::isnan(l.c[k])) return true;
    return false;
}

bool jumps(const PicaVec4& l, const PicaVec4& p, const PicaVec4* d, f32 c) {
    if (!std::isfinite(c)) return true;
    f32 scale[4];
    for (int k = 0; k < 4; k++) {
        const f32 a = std::fabs(l.c[k]), b = std::fabs(p.c[k]);
        scale[k] = b > a || std::isnan(a) ? b : a;  // as fmax: a NaN gives the other
    }
    const f32 limit = (max4(scale) + 1) * jump_scale;
    if (!d) return c > limit;
    f32 off[4], size[4];
    for (int k = 0; k < 4; k++) {
        off[k] = std::fabs((l.c[k] - p.c[k]) - d->c[k]);
        size[k] = std::fabs(d->c[k]);
    }
    // A change much like the partner's own motion before it is no jump.
    const f32 a = max4(off), largest = max4(size);
    return a > limit && a > 0.5f * (c > largest ? c : largest) && c > limit;
}

f32 shifted_sum(const PicaVec4* l, const PicaVec4* p, int first, int end, int shift, f32 stop) {
    f32 sum = 0;
    for (int i = first; i < end; i++) {
        for (int k = 0; k < 4; k++) sum += std::fabs(p[i + shift].c[k] - l[i].c[k]);
        if (sum >= stop) break;
    }
    return sum;
}

bool shift_fits(int first, int end, int shift) {
    return first + shift >= 0 && end - 1 + shift < int(fi_uniform_count);
}

// A run that reappears a few vectors along in the partner is a table the
// game moved, not values that moved: blending it would mix its rows.
bool moved_table(const PicaVec4* l, const PicaVec4* p, int first, int end, f32 in_place) {
    const f32 stop = table_share * in_place;
    for (int s = -table_shift_limit; s <= table_shift_limit; s++) {
        if (s == 0 || !shift_fits(first, end, s)) continue;
        if (shifted_sum(l, p, first, end, s, stop) < stop) return true;
    }
    return false;
}

bool is_step(const PicaVec4& l, const PicaVec4& p) {
    for (int k = 0; k < 8; k++) {
        const f32 v = k < 4 ? l.c[k] : p.c[k - 4];
        if (!(std::fabs(v) < step_limit) || std::floor(v * step_unit) != v * step_unit) return false;
    }
    return true;
}

void count_jump(int i) {
    if (!fi_switches().jumps) return;
    g_jump_counts[i]++;
    if (++g_jump_total % jumps_summary_every != 0) return;
    std::string line = "fi jumps by register:";
    for (u32 v = 0; v < fi_uniform_count; v++) {
        if (!g_jump_counts[v]) continue;
        char t[32];
        std::snprintf(t, sizeof t, " c%u=%u", v, g_jump_counts[v]);
        line += t;
    }
    fi_printf("%s\n", line.c_str());
}

void log_run(i32 n, int first, int end, int jumped, bool depth, bool kept, const PicaVec4* l, const PicaVec4* p,
             f32 in_place) {
    if (!fi_switches().runlog || !fi_log_due(&g_run_counter, blend_trace_limit)) return;
    char t[200];
    std::snprintf(t, sizeof t, "fi run: picture %u t %.2f draw %d c%d-%d: %d changed, %d jump, depth %d, kept %d:",
                  fi_pictures_made(), fi_picture.moment, n, first, end - 1, end - first, jumped, depth ? 1 : 0,
                  kept ? 1 : 0);
    std::string line = t;
    for (int i = first; i < end; i++) line += vector_text(i, p[i], l[i]);
    int best_shift = 0;
    f32 best = 0;
    for (int s = -table_shift_limit; s <= table_shift_limit; s++) {
        if (s == 0 || !shift_fits(first, end, s)) continue;
        const f32 sum = shifted_sum(l, p, first, end, s, INFINITY);
        if (best_shift == 0 || sum < best) best_shift = s, best = sum;
    }
    std::snprintf(t, sizeof t, " | in place %g, best elsewhere %+d: %g", in_place, best_shift, best);
    fi_printf("%s%s\n", line.c_str(), t);
}

// The walk over the 96 vectors: l frame N's (the backup), p the partner's,
// d the partner's own motion or null; the blended values go into the
// shader unit.
void blend(i32 n, const PicaVec4* l, const PicaVec4* p, const PicaVec4* d) {
    const FiSwitches& s = fi_switches();
    const bool depth = pica_regs.reg[pica_reg_depth_colour_mask] & depth_test_bit;
    const f32 f = f32(1.0 - fi_picture.moment);
    PicaVec4* out = pica_shader.uniforms;
    f32 change[fi_uniform_count];
    for (u32 i = 0; i < fi_uniform_count; i++) change[i] = change_of(l[i], p[i]);
    bool any_jump = false, any_blend = false;
    for (int i = 0; i < int(fi_uniform_count);) {
        if (change[i] == 0) {
            i++;
            continue;
        }
        const int first = i;
        while (i < int(fi_uniform_count) && change[i] != 0) i++;
        const int end = i, w = end - first;
        int jumped = 0;
        bool finite = true;
        for (int v = first; v < end; v++) {
            if (!std::isfinite(change[v]) || nan_in_partner(l[v], p[v])) finite = false;
            if (jumps(l[v], p[v], d ? &d[v] : nullptr, change[v])) {
                jumped++;
                count_jump(v);
            }
        }
        f32 in_place = 0;
        for (int v = first; v < end; v++)
            for (int k = 0; k < 4; k++) in_place += std::fabs(p[v].c[k] - l[v].c[k]);
        bool kept = !finite || (depth ? 2 * jumped > w : jumped > 0);
        if (!kept && w > 5 && s.shifted && moved_table(l, p, first, end, in_place)) {
            fi_summary.tables++;
            kept = true;
        }
        if (jumped) log_run(n, first, end, jumped, depth, kept, l, p, in_place);
        if (kept) {
            any_jump = true;
            continue;
        }
        for (int v = first; v < end; v++) {
            if (s.steps && is_step(l[v], p[v])) {
                any_jump = true;
                continue;
            }
            // In double, so that the ends are exact: the partner's value at
            // t = 0, frame N's at t = 1.
            for (int k = 0; k < 4; k++) out[v].c[k] = f32(f64(l[v].c[k]) + (f64(p[v].c[k]) - l[v].c[k]) * f);
            any_blend = true;
        }
    }
    fi_summary.matched++;
    if (any_jump) fi_summary.with_jump++;
    if (any_blend) fi_summary.blended++;
    fi_picture.run_again++;
    if (any_blend) fi_picture.blended++;
    if (any_jump) fi_picture.with_jump++;
}

}  // namespace

void fi_blend_draw(int indexed) {
    g_backup_set = false;
    if (!fi_picture_active()) {
        fi_record_draw(indexed);
        return;
    }
    if (!fi_enabled()) return;
    FiPicture& pic = fi_picture;
    const FiSwitches& s = fi_switches();
    if (fi_gpu().own_draws_active()) {
        if (s.alignlog) align_then(pic.draws, true);
        return;
    }
    const i32 n = pic.draws++;
    const FiFrame* frame = pic.frame;
    const FiFrame* before = pic.partner;
    if (!frame || !before) return;
    if (s.alignlog) align(n);
    if (n >= frame->draw_count) return;
    const FiDraw* d = &frame->draws[n];
    if (d->copy_address) point_at_copy(d, indexed);
    if (in_range(n, s.vbcheck, s.vbcheck_first, s.vbcheck_last)) vbcheck(n, d);
    if (held(n, d)) return;
    const i32 m = frame->match ? frame->match[n] : -1;
    if (m < 0 || m >= before->draw_count) {
        if (pic.unmatched++ == 0) pic.first_unmatched = d->key;
        return;
    }
    const FiDraw* partner = &before->draws[m];
    const PicaVec4* now = pica_shader.uniforms;
    if (s.batches && is_batch(n, d, now)) {
        as_in_n(true);
        return;
    }
    if (s.effects && is_effect(n, d, now, partner->uniforms)) {
        as_in_n(true);
        return;
    }
    if (!(pica_regs.reg[pica_reg_depth_colour_mask] & depth_test_bit)) {
        log_flat(n, m, d, now, partner->uniforms);
        if (!s.blend_2d) {
            as_in_n(false);
            return;
        }
    }
    if (fi_draw_is_fade()) {
        as_in_n(false);
        return;
    }
    std::memcpy(g_backup, pica_shader.uniforms, sizeof g_backup);
    blend(n, g_backup, partner->uniforms, partner->matched ? partner->deltas : nullptr);
    g_backup_set = true;
}

void fi_restore_uniforms() {
    if (g_backup_set) {
        std::memcpy(pica_shader.uniforms, g_backup, sizeof g_backup);
        g_backup_set = false;
    }
    if (g_regs_saved) {
        u32* r = pica_regs.reg;
        r[pica_reg_attr_base] = g_saved_regs[0];
        r[pica_reg_index_buffer] = g_saved_regs[1];
        for (u32 i = 0; i < fi_attr_buffer_count; i++) r[offset_reg(i)] = g_saved_regs[2 + i];
        g_regs_saved = false;
    }
}

const u32* fi_saved_vertex_regs() {
    return g_regs_saved ? g_saved_regs : nullptr;
}

void fi_blend_test_reset() {
    g_regs_saved = false;
    g_backup_set = false;
    std::memset(g_jump_counts, 0, sizeof g_jump_counts);
    g_jump_total = 0;
    g_as_recorded = g_changed = 0;
    g_vbcheck_counter = g_batch_counter = g_2d_counter = g_run_counter = 0;
    g_align_lines = 0;
    g_align_picture = ~0u;
    g_align_then = 0;
}
