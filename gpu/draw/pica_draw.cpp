// The draw front end: one PICA draw from the register file to the renderer.
#include "gpu/draw/pica_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/draw/pica_debug.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vtx.h"
#include "gpu/soft/sw_clip.h"
#include "gpu/soft/sw_raster.h"
#include "gpu/view/pica_view.h"
#include "guest/cpu/guest_mem.h"
#include "platform/clock.h"
#include "platform/system.h"

namespace {

constexpr u32 reg_cull = 0x040;
constexpr u32 reg_tex0_address = 0x085;
constexpr u32 reg_colour_op = 0x100;
constexpr u32 reg_gs_mode = 0x229;
constexpr u32 fragment_mode_gas = 3;  // gas rendering: never a layer
constexpr u32 index_address_mask = 0x0FFFFFFF;
constexpr u32 buffer_address_mask = 0x7FFFFFF8;
// The top screen's viewport (240 x 400 as the PICA sees it).
constexpr f32 top_half_w = 120, top_half_h = 200;

constexpr u32 layer_unique_limit = 64;
constexpr u32 layer_quad_limit = 8;  // up to this many: a quad, no memo
constexpr int layer_line_limit_a = 3, layer_line_limit_b = 3, layer_line_limit_c = 4;
constexpr u32 sqprobe_unique_limit = 4096;
constexpr int sqprobe_key_limit = 256;
constexpr int oversize_line_limit = 4;

struct LayerMemo {
    u64 key;
    u8 is_layer;
};

struct Switches {
    bool read = false;
    bool skip_tex_on = false;
    u32 skip_tex = 0;
    bool skip_on = false;
    u64 skip_first = 0, skip_last = 0;
    u32 skip_dump = 0;  // a game frame, 0 off
    bool vk_trace = false;
    bool sqprobe = false;
    bool sqstat = false;
};

struct SqKey {
    u32 entry, tex0, unique;
};

struct FrontState {
    Switches sw;
    u32 frame = 0;        // the game frame the draw count belongs to
    u64 frame_draws = 0;  // draws of that frame so far
    int dump_mark = 0;
    int full_view = 0;
    f32 full_view_scale = 1.0f;
    u64 gs_draws = 0;
    bool gs_said = false;
    bool bad_target_said = false;
    int oversize_lines = 0;
    int layer_lines[3] = {};
    LayerMemo memo[pica_layer_memo_size] = {};
    SqKey sq_keys[sqprobe_key_limit] = {};
    int sq_count = 0;
    u32 sqstat_count = 0;
    f64 sqstat_since = -1;
};

// The lists are sized for the largest draw and never allocated per draw;
// zero at start, their pages are only committed once a draw touches them.
PicaDrawList L;
FrontState& F = *new FrontState;

int not_active() {
    return 0;
}

f32 no_zoom() {
    return 1.0f;
}

PicaDrawViewCalls g_view{not_active, not_active, no_zoom};

u32 no_frame() {
    return 0;
}

bool no_opengl() {
    return false;
}

PicaDrawGpuCalls g_gpu{no_frame, no_opengl};

const PicaSoftRaster software_raster{sw_draw_begin, sw_clip_triangle, sw_draw_end};
const PicaSoftRaster* g_raster = &software_raster;

// ---- Switches

bool parse_u64(const char* text, u64* out, int base, const char** end) {
    char* e = nullptr;
    const unsigned long long v = std::strtoull(text, &e, base);
    if (e == text) return false;
    *out = u64(v);
    if (end) *end = e;
    return true;
}

const Switches& switches() {
    Switches& sw = F.sw;
    if (sw.read) return sw;
    sw = Switches{};
    u64 v = 0;
    if (const char* t = plat::env_get("VXN_SKIP_TEX"); t && parse_u64(t, &v, 16, nullptr)) {
        sw.skip_tex_on = true;
        sw.skip_tex = u32(v);
    }
    if (const char* t = plat::env_get("VXN_SKIP"); t) {
        const char* end = nullptr;
        if (parse_u64(t, &sw.skip_first, 10, &end)) {
            sw.skip_on = true;
            sw.skip_last = sw.skip_first;
            if (*end == '-' && !parse_u64(end + 1, &sw.skip_last, 10, nullptr)) sw.skip_last = sw.skip_first;
        }
    }
    if (const char* t = plat::env_get("VXN_SKIP_DUMP"); t && parse_u64(t, &v, 10, nullptr)) sw.skip_dump = u32(v);
    sw.vk_trace = plat::env_get("VXN_VK_TRACE") != nullptr;
    sw.sqprobe = plat::env_get("VXN_SQPROBE") != nullptr;
    sw.sqstat = plat::env_get("VXN_SQSTAT") != nullptr;
    sw.read = true;
    return sw;
}

inline f32 f24(u32 reg) {
    return pica_f24_to_f32(pica_regs.reg[reg]);
}

// ---- Step 1: the debug skips. True when the draw is left out.

bool skipped() {
    const Switches& sw = switches();
    const u32* r = pica_regs.reg;
    const u32 frame = g_gpu.game_frame();
    if (frame != F.frame) {
        F.frame = frame;
        F.frame_draws = 0;
    }
    const u64 draw = F.frame_draws++;
    F.dump_mark = 0;
    if (sw.skip_tex_on && r[reg_tex0_address] == sw.skip_tex) return true;
    if (!sw.skip_on || draw < sw.skip_first || draw > sw.skip_last) return false;
    if (!sw.skip_dump) return true;
    // Dumping the draws that the skip would leave out, so as to see which
    // one a fault lies in.
    if (frame == sw.skip_dump) {
        F.dump_mark = 1;
        pica_printf("skipdump: frame %u draw %llu\n", frame, static_cast<unsigned long long>(draw));
    }
    return false;
}

// ---- Step 5: the vertex list and the vertex cache

void next_generation() {
    if (++L.generation == 0) {
        std::memset(L.tags, 0, sizeof L.tags);
        L.generation = 1;
    }
}

inline void queue_vertex(u32 tag, u32 fetch, u32 slot) {
    if (L.tags[tag] == L.generation) return;
    L.tags[tag] = L.generation;
    L.fetch[L.unique] = fetch;
    L.slots[L.unique] = slot;
    L.unique++;
}

void build_lists(u32 count, u32 offset, int indexed) {
    next_generation();
    L.unique = 0;
    if (!indexed) {
        for (u32 i = 0; i < count; i++) {
            L.index[i] = i;
            queue_vertex(i, i + offset, i);
        }
        return;
    }
    const u32* r = pica_regs.reg;
    const bool wide = r[pica_reg_index_buffer] >> 31;
    const u32 pa = (r[pica_reg_attr_base] & 0x1FFFFFFE) * 8 + (r[pica_reg_index_buffer] & index_address_mask);
    const u32 address = pica_pa_to_va(pa);
    const u8* bytes = guest_mem_range(address, u64(count) << (wide ? 1 : 0));
    for (u32 i = 0; i < count; i++) {
        u32 k;
        if (!bytes) {
            // An index buffer running past the top of guest memory: entry by
            // entry, those beyond it reading 0.
            k = pica_vtx_index(i, 1);
        } else if (wide) {
            u16 h;
            std::memcpy(&h, bytes + 2 * i, 2);
            k = h;
        } else {
            k = bytes[i];
        }
        L.index[i] = k;
        queue_vertex(k, k, k);
    }
}

// ---- Step 6: the full-view layer test

u64 layer_key() {
    const u32* r = pica_regs.reg;
    return (u64(r[pica_reg_vs_entry]) << 48) ^ (u64(r[reg_tex0_address]) << 20) ^ u64(L.unique) ^
           ((u64(r[pica_reg_loader_first]) + u64(r[pica_reg_attr_base])) << 7);
}

u32 memo_slot(u64 key) {
    return u32((key >> 31) ^ (key >> 17) ^ key) & (pica_layer_memo_size - 1);
}

void shade_one(u32 j) {
    pica_vs_run(&L.shaded[L.slots[j]], L.fetch[j]);
}

bool c0_is_depth_only() {
    const PicaVec4& c = pica_shader.uniforms[0];
    return c.c[0] == 0 && c.c[1] == 0 && c.c[2] > 0 && c.c[3] == 0;
}

void count_sqstat() {
    if (!switches().sqstat) return;
    const f64 now = plat::monotonic_seconds();
    if (F.sqstat_since < 0) F.sqstat_since = now;
    F.sqstat_count++;
    if (now - F.sqstat_since >= 1.0) {
        pica_printf("sqstat: %u curved candidates shaded in %.1f s\n", F.sqstat_count, now - F.sqstat_since);
        F.sqstat_count = 0;
        F.sqstat_since = now;
    }
}

// True when the draw is a full-screen layer: its unique vertices are then
// shaded and the full-view mark and scale are set.
bool layer_test() {
    const u32* r = pica_regs.reg;
    const u32 n = L.unique;
    if (!g_view.view_active() || (r[reg_colour_op] & 3) == fragment_mode_gas) return false;
    if (f24(pica_reg_viewport_half_w) != top_half_w || f24(pica_reg_viewport_half_h) != top_half_h) return false;
    if (n < 1 || n > layer_unique_limit || pica_own_draws_active()) return false;
    const bool curved = n > layer_quad_limit;
    u64 key = 0;
    u32 slot = 0;
    if (curved) {
        key = layer_key();
        slot = memo_slot(key);
        if (F.memo[slot].key == key && !F.memo[slot].is_layer) return false;
        shade_one(0);
        const f32 w = L.shaded[L.slots[0]].pos[3];
        if (!(w > 1e-6f && w <= 4.0f)) return false;
        count_sqstat();
    }
    const bool depth_test = r[pica_reg_depth_colour_mask] & 1;
    if (!depth_test && c0_is_depth_only()) return false;
    f32 min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY, min_w = INFINITY, max_w = -INFINITY;
    for (u32 j = 0; j < n; j++) {
        shade_one(j);
        const f32* p = L.shaded[L.slots[j]].pos;
        if (!(p[3] > 1e-6f)) return false;
        const f32 x = p[0] / p[3], y = p[1] / p[3];
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
        min_w = std::min(min_w, p[3]);
        max_w = std::max(max_w, p[3]);
    }
    F.full_view_scale = 1.0f;
    const f32 hw = 0.5f * (max_x - min_x), hh = 0.5f * (max_y - min_y);
    const bool flat = max_w <= 1.01f * min_w;
    const bool centred = std::fabs(max_x + min_x) < 0.02f && std::fabs(max_y + min_y) < 0.02f;
    const bool square = std::fabs(hw - hh) < 0.03f * hw;
    if (!curved) {
        if (depth_test && min_x <= -0.99f && max_x >= 0.99f && min_y <= -0.99f && max_y >= 0.99f) {
            if (!flat) return false;
            if (F.layer_lines[0]++ < layer_line_limit_a)
                pica_printf(
                    "pica: a flat quad over the whole top screen with depth test (x %.2f..%.2f y %.2f..%.2f, %u "
                    "vertices): laid across the view\n",
                    min_x, max_x, min_y, max_y, n);
            return true;
        }
        if (!(flat && min_w < 500 && centred && hw >= 0.3f && hw < 0.99f && square)) return false;
        F.full_view_scale = 2.0f / (hw + hh);
        if (F.layer_lines[1]++ < layer_line_limit_b)
            pica_printf(
                "pica: a flat quad over the camera's whole picture, %.3f of the screen (%u vertices, %s depth "
                "test): stretched across the view\n",
                (hw + hh) / 2, n, depth_test ? "with" : "no");
        return true;
    }
    if (max_w <= 1.5f * min_w && min_w < 500 && centred && hw >= 0.3f && square) {
        const f32 zoom = g_view.camera_zoom_scale();
        f32 scale = zoom > 1 ? zoom : std::max(1.0f, 2.0f / (hw + hh));
        if (std::isnan(scale)) scale = 1.0f;
        F.full_view_scale = scale;
        F.memo[slot] = {key, 1};
        if (F.layer_lines[2]++ < layer_line_limit_c)
            pica_printf(
                "pica: a curved layer about the camera, %.3f of the screen (%u vertices): %.2f times larger, "
                "across the view\n",
                (hw + hh) / 2, n, scale);
        return true;
    }
    // A layer once recognised stays one: its later draws may catch the
    // camera mid-turn.
    if (!(F.memo[slot].key == key && F.memo[slot].is_layer)) F.memo[slot] = {key, 0};
    return false;
}

// ---- VXN_SQPROBE: one line for each new shape of top-screen draw

void sqprobe() {
    const u32* r = pica_regs.reg;
    const u32 n = L.unique;
    if (!g_view.view_active() || n < 1 || n > sqprobe_unique_limit || pica_own_draws_active()) return;
    if (f24(pica_reg_viewport_half_w) != top_half_w || f24(pica_reg_viewport_half_h) != top_half_h) return;
    const SqKey key{r[pica_reg_vs_entry] & 0xFFFF, r[reg_tex0_address], n};
    for (int i = 0; i < F.sq_count; i++)
        if (F.sq_keys[i].entry == key.entry && F.sq_keys[i].tex0 == key.tex0 && F.sq_keys[i].unique == key.unique)
            return;
    if (F.sq_count == sqprobe_key_limit) return;
    F.sq_keys[F.sq_count++] = key;
    f32 min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
    u32 behind = 0;
    for (u32 j = 0; j < n; j++) {
        shade_one(j);
        const f32* p = L.shaded[L.slots[j]].pos;
        if (!(p[3] > 1e-6f)) {
            behind++;
            continue;
        }
        min_x = std::min(min_x, p[0] / p[3]);
        max_x = std::max(max_x, p[0] / p[3]);
        min_y = std::min(min_y, p[1] / p[3]);
        max_y = std::max(max_y, p[1] / p[3]);
    }
    char units[192];
    int at = 0;
    for (u32 u = 0; u < 3; u++) {
        // Each unit's registers: border 0x081, size 0x082, parameters 0x083,
        // level of detail 0x084, address 0x085, format 0x08E (units 1 and 2
        // at + 0x10 and + 0x18).
        const u32 b = u == 0 ? 0x081 : u == 1 ? 0x091 : 0x099;
        const u32 format = r[u == 0 ? 0x08E : b + 5];
        at += std::snprintf(units + at, sizeof units - size_t(at), " t%u %08x %ux%u fmt %u par %08x lod %08x", u,
                            pica_pa_to_va(r[b + 4] * 8), r[b + 1] >> 16, r[b + 1] & 0xFFFF, format & 0xF, r[b + 2],
                            r[b + 3]);
    }
    pica_printf(
        "sqprobe: entry %x tex0 %08x (hash %08x) n %u box x %.3f..%.3f y %.3f..%.3f behind %u;%s depth %08x "
        "blend %08x/%08x tev %08x %08x %08x %08x %08x %08x\n",
        key.entry, pica_pa_to_va(key.tex0 * 8), pica_tex0_hash(), n, min_x, max_x, min_y, max_y, behind, units,
        r[pica_reg_depth_colour_mask], r[reg_colour_op], r[reg_colour_op + 1], r[0x0C0], r[0x0C8], r[0x0D0], r[0x0D8],
        r[0x0F0], r[0x0F8]);
}

// ---- Step 10: the software rasteriser's queue (with a test's rasteriser,
// primitive assembly here)

// The draw reflected in x: x' = -x + w * offset.
void mirror(f32 offset) {
    for (u32 j = 0; j < L.unique; j++) {
        f32* p = L.shaded[L.slots[j]].pos;
        p[0] = -p[0] + p[3] * offset;
    }
}

void rasterise(u32 count, u32 topology) {
    if (g_raster == &software_raster) {
        // The draw waits with the others of its list and is rasterised with
        // them (pica_draw_flush); -1, a target it cannot draw into, leaves
        // nothing waiting.
        sw_draw_queue(pica_regs, L.shaded, L.index, count, topology);
        return;
    }
    const PicaSoftRaster& sw = *g_raster;
    if (!sw.begin(pica_regs)) return;
    if (count >= 3) {
        auto v = [](u32 i) -> const PicaVertex& { return L.shaded[L.index[i]]; };
        switch (topology) {
        case pica_topology_strip:
            // Every other triangle of a strip turns the other way round:
            // swapping its first two vertices keeps the winding.
            for (u32 i = 2; i < count; i++) {
                if (i & 1)
                    sw.triangle(v(i - 1), v(i - 2), v(i));
                else
                    sw.triangle(v(i - 2), v(i - 1), v(i));
            }
            break;
        case pica_topology_fan:
            for (u32 i = 2; i < count; i++) sw.triangle(v(0), v(i - 1), v(i));
            break;
        default:
            for (u32 i = 2; i < count; i += 3) sw.triangle(v(i - 2), v(i - 1), v(i));
            break;
        }
    }
    sw.end();
}

}  // namespace

const PicaDrawList& pica_draw_list() {
    return L;
}

int pica_draw_full_view() {
    return F.full_view;
}

f32 pica_draw_full_view_scale() {
    return F.full_view_scale;
}

u64 pica_gs_draw_count() {
    return F.gs_draws;
}

int pica_draw_dump_marked() {
    return F.dump_mark;
}

void pica_draw_set_view_calls(const PicaDrawViewCalls& calls) {
    g_view.view_active = calls.view_active ? calls.view_active : not_active;
    g_view.wide_is_ui_draw = calls.wide_is_ui_draw ? calls.wide_is_ui_draw : not_active;
    g_view.camera_zoom_scale = calls.camera_zoom_scale ? calls.camera_zoom_scale : no_zoom;
}

void pica_draw_set_gpu_calls(const PicaDrawGpuCalls& calls) {
    g_gpu.game_frame = calls.game_frame ? calls.game_frame : no_frame;
    g_gpu.video_uses_opengl = calls.video_uses_opengl ? calls.video_uses_opengl : no_opengl;
}

const PicaDrawGpuCalls& pica_draw_gpu() {
    return g_gpu;
}

void pica_draw_flush() {
    if (sw_draw_queued()) sw_draw_flush();
}

void pica_draw_flush_over(u32 address, u64 length) {
    if (sw_draw_queued() && sw_draw_queued_over(address, length)) sw_draw_flush();
}

void pica_draw_set_raster(const PicaSoftRaster* raster) {
    g_raster = raster ? raster : &software_raster;
}

void pica_draw_test_reset() {
    std::memset(&L, 0, sizeof L);
    F = FrontState{};
}

void pica_draw_set_generation(u32 generation) {
    L.generation = generation;
}

void pica_draw(int indexed) {
    const u32* r = pica_regs.reg;
    // 1. The debug skips.
    if (skipped()) return;
    const u32 topology = (r[pica_reg_topology] >> 8) & 3;
    // 2. Geometry-shader draws are drawn as plain ones, and counted.
    if (r[reg_gs_mode] & 3) {
        F.gs_draws++;
        if (switches().vk_trace && !F.gs_said) {
            F.gs_said = true;
            pica_printf("sw: geometry-shader draw: 0x229=%08x topo=%u n=%u\n", r[reg_gs_mode], topology,
                        r[pica_reg_vertex_count]);
        }
    }
    // 3. The render target.
    const u32 width = r[pica_reg_fb_size] & 0x7FF;
    const u32 colour = pica_pa_to_va((r[pica_reg_colour_buffer] * 8) & buffer_address_mask);
    if (width == 0 || colour == 0) {
        if (!F.bad_target_said) {
            F.bad_target_said = true;
            pica_printf("pica: draw dropped, bad target 0x11D=%08x 0x11E=%08x\n", r[pica_reg_colour_buffer],
                        r[pica_reg_fb_size]);
        }
        return;
    }
    // 4. The vertices.
    const bool immediate = pica_input.imm_draw;
    const u32 count = immediate ? pica_input.imm_count : r[pica_reg_vertex_count];
    const u32 offset = immediate ? 0 : r[pica_reg_vertex_offset];
    if (count > pica_draw_vertex_limit) {
        // A count this large is a register the game never meant as one.
        if (F.oversize_lines < oversize_line_limit) {
            F.oversize_lines++;
            pica_printf("pica: a draw of %u vertices dropped (at most %u)%s\n", count, pica_draw_vertex_limit,
                        F.oversize_lines == oversize_line_limit ? " (no more of these)" : "");
        }
        return;
    }
    // 5. The vertex list and the vertex cache.
    build_lists(count, offset, immediate ? 0 : indexed);
    L.count = count;
    L.topology = topology;
    // 6. The full-view layer test.
    F.full_view = 0;
    if (switches().sqprobe) sqprobe();
    const bool layer = layer_test();
    if (layer) {
        F.full_view = 1;
    } else {
        // 7. The GPU shades the vertices when the renderer can draw this
        // one now. The game view places interface draws by their shaded
        // vertices, so those always take the CPU path.
        if (pica_hw_select() && pica_hw_draws() && pica_hw_gpu_vs() && pica_hw_draw_ready() &&
            !g_view.wide_is_ui_draw() && (!pica_own_draws_active() || pica_hud_pass_active())) {
            pica_draw_debug(count, topology, 0);
            pica_draw_flush();
            pica_hw_draw(nullptr, L.fetch, L.slots, L.unique, L.index, count, topology);
            return;
        }
        // 8. CPU shading: large draws on the GPU worker pool, small ones on
        // this thread.
        pica_vs_shade({L.fetch, L.slots, &L.unique, L.shaded});
    }
    // 9. The hardware renderer takes the shaded vertices.
    pica_draw_debug(count, topology, 1);
    if (pica_hw_select() && pica_hw_draws()) {
        // Software draws of this list still waiting go into guest memory
        // before the renderer takes over the target.
        pica_draw_flush();
        pica_hw_draw(L.shaded, L.fetch, L.slots, L.unique, L.index, count, topology);
        return;
    }
    // 10. The software rasteriser, which asks what the renderers ask of the
    // runtime's replays: whether the draw is left out, and whether it is a
    // bar's mirrored copy.
    if (pica_ov_skip_draw(L.shaded, L.slots, L.unique)) return;
    if (f32 offset = 0; pica_ov_mirror(&offset)) mirror(offset);
    rasterise(count, topology);
}
