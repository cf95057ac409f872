// The draw (draw.h): the game view's adaptation, targets, textures,
// triangles, the program, the draw data, the fixed-function state and the
// GL draw, in that order.
#include "render_gl/draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_vs.h"
#include "gpu/view/pica_view.h"
#include "platform/system.h"
#include "render_gl/fragment_constants.h"
#include "render_gl/functions.h"
#include "render_gl/state.h"
#include "render_gl/stream.h"
#include "render_gl/targets.h"
#include "render_gl/textures.h"
#include "render_vk/vsgen/vsgen.h"

using namespace pglfn;

namespace {

constexpr u32 line_limit = 20;

// ---- The game view's answers, neutral where nothing is registered

int no() {
    return 0;
}
void nothing() {}
int neutral_adjust(const PicaVertex*, const u32*, u32, f32*, ViewAdjust* adjust, PanelClamp* clamp) {
    *adjust = ViewAdjust{};
    *clamp = PanelClamp{};
    return 0;
}
f32 whole_area(f32* x, f32* y) {
    *x = *y = 1;
    return 400.0f / 240.0f;
}
const PicaGlViewCalls neutral = {no, no, nothing, neutral_adjust, whole_area};
PicaGlViewCalls view_calls = neutral;

struct Switches {
    bool read = false;
    bool no_vsgen = false, dump_vs = false;
};
Switches sw;

void read_switches() {
    if (sw.read) return;
    sw.read = true;
    sw.no_vsgen = plat::env_get("VXN_VK_NO_VSGEN") != nullptr;
    sw.dump_vs = plat::env_get("VXN_GL_DUMPVS") != nullptr;
}

// The remembered camera term of the game view's adaptation (this
// renderer's own), the last translation looked up, the vertex array bound.
f32 camera_term = 0;
bool key_known = false;
u64 last_key = 0;
int last_translation = -1;
u32 bound_vao = 0;  // 0: not known
std::vector<u32> triangle_scratch;
u32 overlap_lines = 0;
PicaGlLastDraw last;
u32 (*texture_lookup)(u32 unit, int* overlap) = pica_gl_texture;

GLenum blend_factor(u32 f) {
    static constexpr GLenum factors[15] = {GL_ZERO,
                                           GL_ONE,
                                           GL_SRC_COLOR,
                                           GL_ONE_MINUS_SRC_COLOR,
                                           GL_DST_COLOR,
                                           GL_ONE_MINUS_DST_COLOR,
                                           GL_SRC_ALPHA,
                                           GL_ONE_MINUS_SRC_ALPHA,
                                           GL_DST_ALPHA,
                                           GL_ONE_MINUS_DST_ALPHA,
                                           GL_CONSTANT_COLOR,
                                           GL_ONE_MINUS_CONSTANT_COLOR,
                                           GL_CONSTANT_ALPHA,
                                           GL_ONE_MINUS_CONSTANT_ALPHA,
                                           GL_SRC_ALPHA_SATURATE};
    return f < 15 ? factors[f] : GL_ONE;
}

GLenum blend_equation(u32 e) {
    static constexpr GLenum equations[5] = {GL_FUNC_ADD, GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT, GL_MIN, GL_MAX};
    return e < 5 ? equations[e] : GL_FUNC_ADD;
}

GLenum compare(u32 f) {
    static constexpr GLenum functions[8] = {GL_NEVER, GL_ALWAYS, GL_EQUAL,   GL_NOTEQUAL,
                                            GL_LESS,  GL_LEQUAL, GL_GREATER, GL_GEQUAL};
    return functions[f & 7];
}

GLenum stencil_op(u32 op) {
    static constexpr GLenum ops[8] = {GL_KEEP, GL_ZERO,   GL_REPLACE,   GL_INCR,
                                      GL_DECR, GL_INVERT, GL_INCR_WRAP, GL_DECR_WRAP};
    return ops[op & 7];
}

i32 signed10(u32 v) {
    return i32(v << 22) >> 22;
}

// A viewport side in internal pixels: 2 x the half size x the scale, within
// what a viewport can be (a half size that is negative or not a number
// draws nothing).
i32 viewport_side(f32 half, u32 scale) {
    const f32 side = 2 * half * f32(scale);
    if (!(side > 0)) return 0;
    return i32(std::lround(std::min(side, 32768.0f)));
}

// Narrows [*at, *at + *size) to [from, to) (both rounded outward).
void narrow(i32* at, i32* size, f32 from, f32 to) {
    const i64 lo = std::max<i64>(*at, i64(std::floor(from)));
    const i64 hi = std::min<i64>(i64(*at) + *size, i64(std::ceil(to)));
    if (hi <= lo) {
        *size = 0;
        return;
    }
    *at = i32(lo);
    *size = i32(hi - lo);
}

// The translation of the vertex program in force: its index, or -1.
int translation() {
    const u64 key = vsgen_program_key();
    if (key_known && key == last_key) return last_translation;
    key_known = true;
    last_key = key;
    int index = pica_gl_translation_find(key);
    if (index < 0) {
        const char* text = nullptr;
        size_t length = 0;
        if (vsgen_glsl_opengl(pgl.clip_z, &text, &length) == 0 && text) {
            if (sw.dump_vs) {
                char name[40];
                std::snprintf(name, sizeof name, "vs_%016llx.vert", static_cast<unsigned long long>(key));
                if (std::FILE* f = std::fopen(name, "wb")) {
                    std::fwrite(text, 1, length, f);
                    std::fclose(f);
                }
            }
            index = pica_gl_translation_add(key, text, length);
        } else if (pgl.translator.count_compile) {
            pgl.translator.count_compile(0);
        }
    }
    last_translation = index;
    return index;
}

}  // namespace

void pica_gl_set_view_calls(const PicaGlViewCalls& c) {
    view_calls.view_active = c.view_active ? c.view_active : neutral.view_active;
    view_calls.skip_touch_draw = c.skip_touch_draw ? c.skip_touch_draw : neutral.skip_touch_draw;
    view_calls.target_note = c.target_note ? c.target_note : neutral.target_note;
    view_calls.wide_adjust_draw = c.wide_adjust_draw ? c.wide_adjust_draw : neutral.wide_adjust_draw;
    view_calls.hud_area = c.hud_area ? c.hud_area : neutral.hud_area;
}

u32 pica_gl_triangles(u32 topology, u32 count, u32* out) {
    if (count < 3) return 0;
    u32 n = 0;
    if (topology == 1) {
        for (u32 k = 0; k + 2 < count; k++) {
            const bool even = (k & 1) == 0;
            out[n++] = even ? k : k + 1;
            out[n++] = even ? k + 1 : k;
            out[n++] = k + 2;
        }
    } else if (topology == 2) {
        for (u32 k = 0; k + 2 < count; k++) {
            out[n++] = 0;
            out[n++] = k + 1;
            out[n++] = k + 2;
        }
    } else {
        for (n = 0; n < count / 3 * 3; n++) out[n] = n;
    }
    return n;
}

int pica_gl_no_depth_write(const u32* reg) {
    return (reg[0x06D] & 1) && (reg[0x04D] & 0xFFFFFF) == 0xBF0000 && (reg[0x04E] & 0x7FFFFF) == 0 ? 1 : 0;
}

void pica_gl_fixed_state(const u32* r, const PicaGlStateIn& in, PicaGlDrawState* o) {
    *o = PicaGlDrawState{};
    const u32 s = in.scale;
    const i32 si = i32(s);
    const u32 origin = r[0x068];
    const i32 vx = signed10(origin & 0x3FF), vy = signed10((origin >> 16) & 0x3FF);
    const f32 half_w = pica_f24_to_f32(r[pica_reg_viewport_half_w]);
    const f32 half_h = pica_f24_to_f32(r[pica_reg_viewport_half_h]);
    o->viewport[0] = si * vx;
    o->viewport[1] = si * vy;
    o->viewport[2] = viewport_side(half_w, s);
    o->viewport[3] = viewport_side(half_h, s);
    o->depth_near = 0;
    o->depth_far = 1;

    i32* sc = o->scissor;
    sc[0] = sc[1] = 0;
    sc[2] = i32(in.width * s);
    sc[3] = i32(in.height * s);
    if (r[0x065] & 3) {
        const u32 x1 = r[0x066] & 0x3FF, y1 = (r[0x066] >> 16) & 0x3FF;
        const u32 x2 = std::min(r[0x067] & 0x3FF, in.width - 1);
        const u32 y2 = std::min((r[0x067] >> 16) & 0x3FF, in.height - 1);
        sc[0] = si * i32(x1);
        sc[1] = si * i32(y1);
        sc[2] = std::max(i32(x2) - i32(x1) + 1, 0) * si;
        sc[3] = std::max(i32(y2) - i32(y1) + 1, 0) * si;
    }
    if (in.hud_clip && (in.hud_x < 1 || in.hud_y < 1)) {
        const f32 fs = f32(s);
        narrow(&sc[0], &sc[2], ((1 - in.hud_x) * half_w + f32(vx)) * fs, ((1 + in.hud_x) * half_w + f32(vx)) * fs);
        narrow(&sc[1], &sc[3], ((1 - in.hud_y) * half_h + f32(vy)) * fs, ((1 + in.hud_y) * half_h + f32(vy)) * fs);
    }

    o->blend_on = (r[0x100] >> 8) & 1;
    const u32 b = r[0x101];
    o->blend_eq_colour = blend_equation(b & 7);
    o->blend_eq_alpha = blend_equation((b >> 8) & 7);
    o->blend_src_colour = blend_factor((b >> 16) & 15);
    o->blend_dst_colour = blend_factor((b >> 20) & 15);
    o->blend_src_alpha = blend_factor((b >> 24) & 15);
    o->blend_dst_alpha = blend_factor((b >> 28) & 15);
    for (u32 c = 0; c < 4; c++) o->blend_colour[c] = f32((r[0x103] >> (8 * c)) & 0xFF) / 255.0f;

    const bool logic = !o->blend_on;
    const u32 op = r[0x102] & 15;
    if (logic && op != 0 && op != 3 && op != 6) pica_logic_op_note(op);
    o->colour_mask = ((r[0x113] & 15) == 0 || (logic && op == 6)) ? 0 : u8((r[0x107] >> 8) & 15);

    const u32 dc = r[pica_reg_depth_colour_mask];
    const u32 st = r[pica_reg_stencil_test], so = r[pica_reg_stencil_op];
    o->depth_func = compare((dc >> 4) & 7);
    o->stencil_func = compare((st >> 4) & 7);
    o->stencil_ref = (st >> 16) & 0xFF;
    o->stencil_mask = (st >> 24) & 0xFF;
    o->stencil_write_mask = (r[0x115] & 3) ? (st >> 8) & 0xFF : 0;
    o->stencil_fail = stencil_op(so & 7);
    o->stencil_depth_fail = stencil_op((so >> 4) & 7);
    o->stencil_pass = stencil_op((so >> 8) & 7);
    if (in.has_depth && ((r[0x114] | r[0x115]) & 3)) {
        o->depth_test = dc & 1;
        o->depth_write = (dc >> 12) & 1;
        if (o->depth_write && !o->depth_test) {
            o->depth_test = 1;
            o->depth_func = GL_ALWAYS;
        }
        o->stencil_test = in.depth_format == 3 && (st & 1) ? 1 : 0;
    }

    const u32 cull = r[0x040] & 3;
    o->cull = cull == 1 ? 1 : cull == 2 ? 2 : 0;
}

void pica_gl_draw_body(const PicaVertex* vertices, const u32* fetch, const u32* slots, u32 unique, const u32* index,
                       u32 count, u32 topology) {
    read_switches();
    const u32* r = pica_regs.reg;

    // 1. The game view's adaptation, then the mirrored copy's override.
    ViewAdjust adjust;
    PanelClamp panel;
    int placement = 0;
    if (view_calls.view_active()) {
        const u32 dim = r[pica_reg_fb_size];
        if ((dim & 0x7FF) == 240 && ((dim >> 12) & 0x3FF) + 1 == 320) {
            if (view_calls.skip_touch_draw()) return;
        } else {
            view_calls.target_note();
        }
        placement = view_calls.wide_adjust_draw(vertices, slots, unique, &camera_term, &adjust, &panel);
        if (placement == 3) return;
    }
    if (f32 mx = 0; pica_ov_mirror(&mx)) adjust = ViewAdjust{-1, 1, mx, 0};

    // 2-4. The targets and the textures: a texture that overlaps a target
    // drawn in this batch ends the batch, and the draw tries once more.
    u32 textures[3] = {};
    for (int attempt = 0;; attempt++) {
        if (pica_gl_targets_bind() != 0) return;
        int overlap = 0;
        {
            PicaGlTimed t(pica_gl_prof_textures);
            const i64 start = pica_hw_now();
            for (u32 u = 0; u < 3 && !overlap; u++)
                textures[u] = (r[pica_reg_tex_enable] >> u) & 1 ? texture_lookup(u, &overlap) : pgl.white;
            gx_times.textures.fetch_add(u64(std::max<i64>(pica_hw_now() - start, 0)), std::memory_order_relaxed);
        }
        if (!overlap) break;
        if (attempt == 0) {
            pica_gl_end_list();
            continue;
        }
        if (overlap_lines < line_limit) {
            overlap_lines++;
            pica_printf("pica_gl: a draw's texture overlaps its own target, dropped%s\n",
                        overlap_lines == line_limit ? " (no more of these)" : "");
        }
        return;
    }

    // 5. The triangles over the draw's positions.
    if (triangle_scratch.size() < 3 * size_t(count)) triangle_scratch.resize(3 * size_t(count));
    const u32 entries = pica_gl_triangles(topology, count, triangle_scratch.data());
    if (entries == 0 || unique == 0) return;

    // 6-8. The program and the vertex stage.
    const u32 no_depth = u32(pica_gl_no_depth_write(r));
    u32 constants[pica_gl_spec_count] = {};
    u64 key = pica_gl_fragment_key(no_depth, nullptr);
    if (pgl.specialise) {
        pica_gl_spec_constants(r, constants);
        key = pica_gl_fragment_key(no_depth, constants);
    }
    const u32* spec = pgl.specialise ? constants : nullptr;
    u32 program = 0, kind = 0;
    if (vertices) {
        if (spec) program = pica_gl_program_get(0, key, no_depth, spec);
        if (!program) program = pgl.prog_pass[no_depth];
    } else {
        const int tr = !sw.no_vsgen && !pica_gl_worker_unavailable() ? translation() : -1;
        if (tr >= 0 && pica_gl_translation_at(tr)->state.load(std::memory_order_acquire) != -1) {
            kind = u32(tr) + 2;
            if (spec) program = pica_gl_program_get(kind, key, no_depth, spec);
            if (!program) program = pica_gl_program_get(kind, no_depth, no_depth, nullptr);
            if (!program) {
                program = pgl.prog_interp[no_depth];
                kind = 1;
            }
        } else {
            kind = 1;
            if (spec) program = pica_gl_program_get(1, key, no_depth, spec);
            if (!program) program = pgl.prog_interp[no_depth];
        }
    }

    // 9. The draw data.
    PicaGlDrawIn in;
    in.vertices = vertices;
    in.fetch = fetch;
    in.slots = slots;
    in.unique = unique;
    in.index = index;
    in.triangles = triangle_scratch.data();
    in.triangle_entries = entries;
    in.vertex_kind = kind;
    in.view = PicaGlView{adjust.scale_x, adjust.scale_y, adjust.offset_x, adjust.offset_y};
    in.panel = panel.on ? &panel : nullptr;
    PicaGlDrawOut out;
    if (pica_gl_stream_draw(in, &out) != 0) return;

    // 10. The fixed-function state.
    PicaGlTargetTable& tt = pica_gl_tt;
    PicaGlStateIn si;
    si.width = tt.colour->width;
    si.height = tt.colour->height;
    si.scale = u32(tt.scale);
    si.has_depth = tt.depth ? 1 : 0;
    si.depth_format = tt.depth ? tt.depth->format : 0;
    if (placement == 1) {
        si.hud_clip = 1;
        view_calls.hud_area(&si.hud_x, &si.hud_y);
    }
    PicaGlDrawState state;
    pica_gl_fixed_state(r, si, &state);
    state.framebuffer = pica_gl_fbo_find(tt.colour->texture, tt.depth ? tt.depth->texture : 0);
    state.program = program;
    f32 range[2] = {0, 1};
    pica_neighbour_depth_push(range);
    state.depth_near = range[0];
    state.depth_far = range[1];

    // 11. The draw.
    {
        PicaGlTimed t(pica_gl_prof_state_draw);
        pica_gl_state_apply(&state);
        for (u32 u = 0; u < 3; u++) {
            if (pica_gl_unit_texture[u] != textures[u]) {
                pica_gl_active_unit(u);
                glBindTexture(GL_TEXTURE_2D, textures[u]);
                pica_gl_unit_texture[u] = textures[u];
            }
            const u32 sampler = pica_gl_sampler(u);
            if (pica_gl_unit_sampler[u] != sampler) {
                glBindSampler(u, sampler);
                pica_gl_unit_sampler[u] = sampler;
            }
        }
        const u32 vao = vertices ? pgl.vao_cpu : pgl.vao_gpu;
        if (bound_vao != vao) {
            glBindVertexArray(vao);
            bound_vao = vao;
        }
        const void* at = reinterpret_cast<const void*>(static_cast<uintptr_t>(out.indices));
        if (vertices)
            glDrawElementsBaseVertex(GL_TRIANGLES, GLsizei(out.index_count), GL_UNSIGNED_INT, at, out.base_vertex);
        else
            glDrawElements(GL_TRIANGLES, GLsizei(out.index_count), GL_UNSIGNED_INT, at);
    }

    // 12. Afterwards.
    pica_gl_targets_drawn();
    pica_gl_counts.draws.fetch_add(1, std::memory_order_relaxed);
    pica_gl_counts.vertices.fetch_add(unique, std::memory_order_relaxed);
    pica_gl_counts.indices.fetch_add(out.index_count, std::memory_order_relaxed);
    last.program = program;
    last.vertex_kind = kind;
    last.no_depth_write = no_depth;
    last.fragment_key = key;
    last.index_count = out.index_count;
    last.indices = out.indices;
    last.placement = placement;
    last.view[0] = adjust.scale_x;
    last.view[1] = adjust.scale_y;
    last.view[2] = adjust.offset_x;
    last.view[3] = adjust.offset_y;
    last.state = state;
}

const PicaGlLastDraw& pica_gl_last_draw() {
    return last;
}

void pica_gl_draw_set_texture_lookup(u32 (*lookup)(u32 unit, int* overlap)) {
    texture_lookup = lookup ? lookup : pica_gl_texture;
}

void pica_gl_draw_forget_for_test() {
    sw = Switches{};
    camera_term = 0;
    key_known = false;
    last_key = 0;
    last_translation = -1;
    bound_vao = 0;
    overlap_lines = 0;
    last = PicaGlLastDraw{};
    texture_lookup = pica_gl_texture;
}
