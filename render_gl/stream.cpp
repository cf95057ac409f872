// The draw-data stream, the Draw and VsDraw blocks, the table and program
// uploads and the vertex input (stream.h).
#include "render_gl/stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vs.h"
#include "guest/cpu/guest_mem.h"
#include "platform/system.h"
#include "render_gl/functions.h"
#include "render_gl/state.h"
#include "render_gl/targets.h"

using namespace pglfn;

namespace {

// Packs what a draw reads into one large GL buffer: the Draw block, then CPU-shaded vertices or a
// VsDraw block with its vertex input, then the triangle indices. pica_gl_stream_draw sends changed
// tables, asks make_room for space, lays out positions, fills them in the mapped buffer or in
// scratch memory, binds the uniform ranges and moves the write offset on. Offset, fences and the
// last Draw block live in one PicaGlStream, whose epoch rises when earlier data may be
// overwritten, which ends the reuse of that block. A draw must be issued before the next call, so
// that a later fence covers it.
static_assert(sizeof(PicaVertex) == 88, "a CPU-shaded vertex is 22 floats");

constexpr u32 line_limit = 20;
constexpr u64 fence_wait_ns = 5000000000ull;

PicaGlStream stream;
// Owned by the target table and shared with pica_gl_target_upload, which may free and replace it,
// so grow_scratch asks for it again on each unmapped draw.
u8* scratch = nullptr;  // the shared scratch buffer, as last had
std::vector<u32> slot_map;
int cpu_fetch_switch = -1;  // VXN_VK_CPU_FETCH, read once
u32 fit_lines = 0, busy_lines = 0, outside_lines = 0, memory_lines = 0;

void limited(u32* count, const char* text) {
    if (*count >= line_limit) return;
    ++*count;
    pica_printf("%s%s\n", text, *count == line_limit ? " (no more of these)" : "");
}

// Only a timeout gives 0. The flush bit sends the fence to the GPU; without it the wait could run
// out on a fence still sitting in the command queue.
int real_wait(void* fence, u64 timeout_ns) {
    const GLenum r = glClientWaitSync(static_cast<GLsync>(fence), GL_SYNC_FLUSH_COMMANDS_BIT, timeout_ns);
    return r == GL_TIMEOUT_EXPIRED ? 0 : 1;
}
int (*fence_wait)(void*, u64) = real_wait;
void (*apply_panel)(PicaVertex*, u32, const PanelClamp*) = nullptr;

// Division instead of a bit mask, because 88 is not a power of two: align_up(100, 88) is 176. The
// alignment must not be 0.
u64 align_up(u64 v, u64 a) {
    return (v + a - 1) / a * a;
}

// Moves bit 12 into the sign bit and shifts back arithmetically: 0x07FF gives 2047 and so 1.0,
// 0x1FFF gives -1 and so about -0.0005.
f32 signed13(u32 v) {
    const i32 s = i32(v << 19) >> 19;
    return f32(s) / 2047.0f;
}

u32 element_size(u32 type) {
    return type == 3 ? 4 : type == 2 ? 2 : 1;
}

bool grow_scratch(size_t need) {
    scratch = pica_gl_scratch(need);
    return scratch != nullptr;
}

// One buffer seen two ways: as vec4 texels on unit 5 and as 32-bit words on unit 6.
void attach_buffer_textures() {
    pica_gl_active_unit(5);
    glBindTexture(GL_TEXTURE_BUFFER, pgl.attr_tex);
    glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA32F, pgl.draw_buffer);
    pica_gl_active_unit(6);
    glBindTexture(GL_TEXTURE_BUFFER, pgl.raw_tex);
    glTexBuffer(GL_TEXTURE_BUFFER, GL_R32UI, pgl.draw_buffer);
}

void upload(u32 buffer, u32 offset, const void* data, u32 length) {
    glBindBuffer(GL_COPY_WRITE_BUFFER, buffer);
    glBufferSubData(GL_COPY_WRITE_BUFFER, offset, length, data);
}

// Makes room for need bytes at the write offset: 0, or -1 (dropped).
int make_room(u64 need) {
    // Mapped, a draw must fit in one quarter, and the quarter is left when the draw would cross
    // its end. With 0x4000000 bytes a quarter is 0x1000000: at offset 0xFFFF00 a need of 0x200
    // moves to region 1 at 0x1000000. Unmapped, the whole buffer is one run, orphaned when full.
    PicaGlStream& s = stream;
    const u64 size = pgl.draw_size;
    if (pgl.draw_map) {
        const u64 quarter = size / 4;
        if (need > quarter) {
            limited(&fit_lines, "pica_gl: a draw's data does not fit, dropped");
            return -1;
        }
        if ((s.region + 1) * quarter < s.offset + need) {
            // The fence goes in as the region is left, behind the draws that read it. The epoch
            // rises because a later draw reusing a Draw block in the old region would not be
            // covered by that fence.
            if (s.fence[s.region]) glDeleteSync(static_cast<GLsync>(s.fence[s.region]));
            s.fence[s.region] = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
            s.region = (s.region + 1) % 4;
            s.offset = u32(s.region * quarter);
            s.epoch++;
        }
        // A region whose fence has not signalled may still be read by the
        // GPU: it is not written until the fence signals.
        if (void* f = s.fence[s.region]) {
            // On a timeout the fence and the selected region stay as they are, so the next draw
            // waits on it again.
            if (!fence_wait(f, fence_wait_ns)) {
                limited(&busy_lines, "pica_gl: the GPU still reads the draw data after 5 s: a draw dropped");
                return -1;
            }
            glDeleteSync(static_cast<GLsync>(f));
            s.fence[s.region] = nullptr;
        }
        return 0;
    }
    if (need > size) {
        limited(&fit_lines, "pica_gl: a draw's data does not fit, dropped");
        return -1;
    }
    if (s.offset + need > size) {
        glBindBuffer(GL_COPY_WRITE_BUFFER, pgl.draw_buffer);
        // New storage under the same name: draws already issued keep reading the old one, so
        // writing can begin at 0 without a wait.
        glBufferData(GL_COPY_WRITE_BUFFER, GLsizeiptr(size), nullptr, GL_STREAM_DRAW);
        s.epoch++;
        s.offset = 0;
        attach_buffer_textures();
    }
    return 0;
}

}  // namespace

PicaGlStream& pica_gl_stream() {
    return stream;
}

void pica_gl_stream_set_wait(int (*wait)(void*, u64)) {
    fence_wait = wait ? wait : real_wait;
}

void pica_gl_stream_set_panel(void (*apply)(PicaVertex*, u32, const PanelClamp*)) {
    apply_panel = apply;
}

void pica_gl_stream_forget_program() {
    stream.program_version = -1;
}

void pica_gl_stream_forget_for_test() {
    // The fences are GL objects held by this struct, so they are deleted before it is overwritten.
    for (void*& f : stream.fence)
        if (f) {
            glDeleteSync(static_cast<GLsync>(f));
            f = nullptr;
        }
    stream = PicaGlStream{};
    scratch = nullptr;
    slot_map.clear();
    cpu_fetch_switch = -1;
    fit_lines = busy_lines = outside_lines = memory_lines = 0;
}

// Unused components are written as zero because pica_gl_stream_draw compares the block with the
// last one byte by byte; a value left unset could defeat the reuse.
void pica_gl_draw_block_fill(PicaGlDrawBlock* b) {
    const u32* r = pica_regs.reg;
    std::memcpy(b->r, r + 0x040, sizeof b->r);
    for (u32 i = 0; i < 8; i++) {
        const u32* l = r + 0x140 + 16 * i;
        b->lpos[i][0] = pica_f16_to_f32(l[4] & 0xFFFF);
        b->lpos[i][1] = pica_f16_to_f32(l[4] >> 16);
        b->lpos[i][2] = pica_f16_to_f32(l[5] & 0xFFFF);
        b->lpos[i][3] = 0;
        b->lspot[i][0] = signed13(l[6] & 0x1FFF);
        b->lspot[i][1] = signed13((l[6] >> 16) & 0x1FFF);
        b->lspot[i][2] = signed13(l[7] & 0x1FFF);
        b->lspot[i][3] = 0;
        b->latt[i][0] = pica_f20_to_f32(l[10]);
        b->latt[i][1] = pica_f20_to_f32(l[11]);
        b->latt[i][2] = b->latt[i][3] = 0;
    }
    b->misc[0] = pica_f24_to_f32(r[0x04D]);
    b->misc[1] = pica_f24_to_f32(r[0x04E]);
    b->misc[2] = b->misc[3] = 0;
}

// fa, fdef and perm[3] are left zero for pica_gl_stream_draw, which knows where the input went.
void pica_gl_vs_block_fill(PicaGlVsDrawBlock* b, const PicaGlView& view) {
    const u32* r = pica_regs.reg;
    std::memcpy(b->c, pica_shader.uniforms, sizeof b->c);
    b->ib[0] = r[pica_reg_bool_uniforms];
    b->ib[1] = r[pica_reg_vs_entry] & 0xFFFF;
    b->ib[2] = r[pica_reg_vs_output_mask];
    b->ib[3] = r[pica_reg_output_count];
    for (u32 i = 0; i < 4; i++) b->iu[i] = r[pica_reg_int_uniforms + i];
    b->perm[0] = r[pica_reg_vs_input_map_low];
    b->perm[1] = r[pica_reg_vs_input_map_high];
    b->perm[2] = u32(pica_vtx_attr_count());
    b->perm[3] = 0;
    for (u32 i = 0; i < 7; i++) b->omap[i / 4][i % 4] = r[pica_reg_output_map + i];
    b->omap[1][3] = 0;
    std::memset(b->fa, 0, sizeof b->fa);
    std::memset(b->fdef, 0, sizeof b->fdef);
    b->xf[0] = view.scale_x;
    b->xf[1] = view.scale_y;
    b->xf[2] = view.offset_x;
    b->xf[3] = view.offset_y;
}

int pica_gl_raw_fetch_plan(const u32* fetch, u32 unique, PicaGlRawFetch* out) {
    *out = PicaGlRawFetch{};
    // Takes each loader's bytes from the lowest to the highest fetch id as one block and describes
    // every attribute by offset, stride and format in the joined blocks. A layout that fails a
    // check returns 0; out may then be partly filled and must not be used.
    const int count = pica_vtx_attr_count();
    if (count > 12 || unique == 0) return 0;
    PicaFetchEntry plan[pica_fetch_limit];
    PicaVec4 defaults[pica_attr_limit];
    const int records = pica_vtx_fetch_plan(plan, defaults);
    if (records < 0) return 0;
    u32 lo = fetch[0], hi = fetch[0];
    for (u32 k = 1; k < unique; k++) {
        lo = std::min(lo, fetch[k]);
        hi = std::max(hi, fetch[k]);
    }
    // Widely scattered ids would copy mostly unused vertices: 10 vertices allow a span of 104, so
    // ids 0 to 200, a span of 201, go to the CPU fetch.
    if (u64(hi) + 1 - lo > 4ull * unique + 64) return 0;
    // Each record's first byte (in 32 bits, as the loader reads) and its end.
    u64 start[pica_fetch_limit], end[pica_fetch_limit];
    u32 used = 0;
    for (int i = 0; i < records; i++) {
        const PicaFetchEntry& e = plan[i];
        if (e.attribute >= 12 || e.loader >= pica_loader_count || (used >> e.attribute) & 1) return 0;
        used |= 1u << e.attribute;
        // If address and stride are both multiples of the element size, the element is aligned in
        // every vertex.
        if (e.type == 2 && ((e.address | e.stride) & 1)) return 0;
        if (e.type == 3 && ((e.address | e.stride) & 3)) return 0;
        start[i] = u32(e.address + e.stride * lo);
        // The last vertex counts with its elements, not a whole stride: stride 16, ids 2 to 5 and
        // three floats end 48 + 12 = 60 bytes after start.
        end[i] = start[i] + u64(e.stride) * (hi - lo) + u64(e.components) * element_size(e.type);
    }
    u64 place[pica_loader_count] = {}, first[pica_loader_count] = {};
    u64 total = 0;
    for (u32 b = 0; b < pica_loader_count; b++) {
        u64 s = ~0ull, t = 0;
        for (int i = 0; i < records; i++)
            if (plan[i].loader == b) {
                s = std::min(s, start[i]);
                t = std::max(t, end[i]);
            }
        if (s == ~0ull) continue;
        // Widened to whole words: 0x1002 to 0x100B becomes 0x1000 with 12 bytes. Lengths in
        // multiples of 4 keep the next block on a word too, so elements stay aligned as in guest
        // memory.
        const u64 rounded = s & ~3ull;
        const u64 length = (t + 3 - rounded) & ~3ull;
        if (length > 0xFFFFFFFFu || !guest_mem_range(u32(rounded), length)) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "pica_gl: vertex buffer %08x (%llu bytes) lies outside guest memory: fetched on the CPU",
                          u32(rounded), static_cast<unsigned long long>(length));
            limited(&outside_lines, line);
            return 0;
        }
        place[b] = total;
        first[b] = rounded;
        out->buffer[out->buffers++] = {u32(rounded), u32(length)};
        total += length;
    }
    if (total > 0x7FFFFFFFu) return 0;
    for (int i = 0; i < records; i++) {
        const PicaFetchEntry& e = plan[i];
        u32* fa = out->fa[e.attribute];
        // Offset of vertex lo in the joined blocks: a block placed at 12 whose first element lies
        // 2 bytes after the rounded start gives 14.
        fa[0] = u32(place[e.loader] + start[i] - first[e.loader]);
        fa[1] = e.stride;
        fa[2] = u32(e.components) << 4 | e.type | 0x100;
        fa[3] = 0;
    }
    for (int i = 0; i < 12; i++) {
        if (i < count)
            std::memcpy(out->fdef[i], defaults[i].c, sizeof out->fdef[i]);
        else
            out->fdef[i][0] = out->fdef[i][1] = out->fdef[i][2] = 0, out->fdef[i][3] = 1;
    }
    out->min = lo;
    out->bytes = u32(total);
    return 1;
}

// GL keeps buffer uploads in order with draws, so draws issued earlier still see the old tables.
void pica_gl_stream_tables(int gpu_shading) {
    if (stream.table_version != i64(pica_tables.generation)) {
        upload(pgl.lut_buffer, 0, pica_tables.lighting, 0x6000);
        upload(pgl.lut_buffer, 0x6000, pica_tables.fog, 0x200);
        stream.table_version = pica_tables.generation;
    }
    if (gpu_shading && stream.program_version != i64(pica_shader.generation)) {
        upload(pgl.prog_buffer, 0, pica_shader.program, 0x4200);
        stream.program_version = pica_shader.generation;
    }
}

int pica_gl_stream_draw(const PicaGlDrawIn& in, PicaGlDrawOut* out) {
    *out = PicaGlDrawOut{};
    PicaGlStream& s = stream;
    const bool cpu_shaded = in.vertices != nullptr;
    const u32 unique = in.unique;
    if (cpu_fetch_switch < 0) cpu_fetch_switch = plat::env_get("VXN_VK_CPU_FETCH") ? 1 : 0;
    PicaGlRawFetch raw;
    const bool use_raw =
        !cpu_shaded && in.vertex_kind >= 2 && !cpu_fetch_switch && pica_gl_raw_fetch_plan(in.fetch, unique, &raw);
    const u32 count = cpu_shaded ? 0 : u32(pica_vtx_attr_count());
    const u64 input_bytes = cpu_shaded ? 0 : use_raw ? raw.bytes : 16ull * count * unique;
    const u64 index_bytes = 4ull * in.triangle_entries;
    const u64 align = u64(pgl.ubo_align);
    // Asked for before the layout is known, because alignment depends on the offset make_room may
    // change; padding is thus allowed for, not computed.
    const u64 need = index_bytes + 4440 + 3 * align + input_bytes + (cpu_shaded ? 88ull * unique : 0);
    pica_gl_stream_tables(cpu_shaded ? 0 : 1);
    if (make_room(need) != 0) return -1;

    PicaGlDrawBlock block;
    pica_gl_draw_block_fill(&block);
    // Equal bytes are not enough: the epoch must match too, or the last block may lie in a region
    // or storage already given up.
    const bool reuse =
        s.draw_block >= 0 && s.draw_block_epoch == s.epoch && std::memcmp(&block, &s.last, sizeof block) == 0;
    u64 first = s.offset, at = s.offset, draw_at = u64(s.draw_block);
    if (!reuse) {
        draw_at = align_up(at, align);
        first = draw_at;
        at = draw_at + sizeof block;
    }
    u64 vertices_at = 0, vs_at = 0, input_at = 0;
    if (cpu_shaded) {
        // A multiple of 88 so that base_vertex comes out whole: from 1000 the vertices go to 1056,
        // which is vertex 12.
        vertices_at = align_up(at, 88);
        at = vertices_at + 88ull * unique;
    } else {
        vs_at = align_up(at, align);
        input_at = align_up(vs_at + sizeof(PicaGlVsDrawBlock), 256);
        at = input_at + std::max<u64>(input_bytes, 16);
    }
    const u64 indices_at = align_up(at, 4);
    const u64 end = indices_at + index_bytes;

    u8* base = static_cast<u8*>(pgl.draw_map);
    if (!base) {
        if (!grow_scratch(size_t(end - first))) {
            limited(&memory_lines, "pica_gl: no memory for a draw's data, dropped");
            return -1;
        }
    }
    // Scratch holds just the bytes from first to end, so buffer positions are taken relative to
    // first.
    auto place = [&](u64 position) { return base ? base + position : scratch + (position - first); };

    if (!reuse) {
        std::memcpy(place(draw_at), &block, sizeof block);
        s.last = block;
        s.draw_block = i64(draw_at);
        s.draw_block_epoch = s.epoch;
    }
    u32 lowest = 0;
    if (cpu_shaded) {
        auto* v = reinterpret_cast<PicaVertex*>(place(vertices_at));
        // Packs the used vertices in the order of their unique positions. The panel clamp and the
        // view change these copies, not the caller's array.
        for (u32 k = 0; k < unique; k++) std::memcpy(&v[k], &in.vertices[in.slots[k]], sizeof(PicaVertex));
        if (in.panel && apply_panel) apply_panel(v, unique, in.panel);
        const PicaGlView& w = in.view;
        if (w.scale_x != 1 || w.scale_y != 1 || w.offset_x != 0 || w.offset_y != 0) {
            for (u32 k = 0; k < unique; k++) {
                f32* p = v[k].pos;
                // The offset is multiplied by w to survive the later division by w: x 2, w 4,
                // scale 0.5 and offset 0.25 give 2, which divides to 0.5, the same as 2 / 4 * 0.5
                // + 0.25.
                p[0] = p[0] * w.scale_x + p[3] * w.offset_x;
                p[1] = p[1] * w.scale_y + p[3] * w.offset_y;
            }
        }
        out->base_vertex = i32(vertices_at / 88);
    } else {
        PicaGlVsDrawBlock vs;
        pica_gl_vs_block_fill(&vs, in.view);
        // Input at byte 512 is texel 32 for the interpreter and word 128 for a translated program.
        vs.perm[3] = u32(in.vertex_kind == 1 ? input_at / 16 : input_at / 4);
        u8* input = place(input_at);
        if (use_raw) {
            std::memcpy(vs.fa, raw.fa, sizeof vs.fa);
            std::memcpy(vs.fdef, raw.fdef, sizeof vs.fdef);
            u64 offset = 0;
            for (u32 b = 0; b < raw.buffers; b++) {
                const u8* bytes = guest_mem_range(raw.buffer[b].start, raw.buffer[b].length);
                if (bytes)
                    std::memcpy(input + offset, bytes, raw.buffer[b].length);
                else
                    std::memset(input + offset, 0, raw.buffer[b].length);
                offset += raw.buffer[b].length;
            }
            lowest = raw.min;
        } else {
            for (u32 i = 0; i < 12; i++) {
                // Vec4s interleaved by vertex: with three attributes, attribute 2 of vertex 5 is
                // at 32 + 5 * 48 = 272. 0x143 uses the raw plan's packing: four components of type
                // 3.
                vs.fa[i][0] = 16 * i;
                vs.fa[i][1] = 16 * count;
                vs.fa[i][2] = 0x143;
                vs.fa[i][3] = 0;
            }
            if (unique && count) pica_vtx_fetch(in.fetch, unique, reinterpret_cast<PicaVec4*>(input));
        }
        std::memcpy(place(vs_at), &vs, sizeof vs);
    }

    // The triangle indices: unique positions, or fetch ids above the lowest.
    u32 largest = 0;
    for (u32 k = 0; k < unique; k++) largest = std::max(largest, in.slots[k]);
    if (unique && slot_map.size() <= largest) slot_map.resize(size_t(largest) + 1);
    // Entries of earlier draws are not cleared, so a slot outside in.slots may give a stale
    // position; the two tests below keep the index within this draw's vertices.
    for (u32 k = 0; k < unique; k++) slot_map[in.slots[k]] = k;
    auto* indices = reinterpret_cast<u32*>(place(indices_at));
    for (u32 t = 0; t < in.triangle_entries; t++) {
        const u32 slot = in.index[in.triangles[t]];
        u32 k = slot < slot_map.size() ? slot_map[slot] : 0;
        if (k >= unique) k = 0;
        // The raw bytes start at the lowest fetch id: with ids from 40, id 43 becomes index 3.
        indices[t] = use_raw ? in.fetch[k] - lowest : k;
    }

    if (!base) {
        const double t0 = pgl.profiling ? pica_gl_now_ms() : 0;
        glBindBuffer(GL_COPY_WRITE_BUFFER, pgl.draw_buffer);
        const auto length = GLsizeiptr(end - first);
        // No synchronisation is asked for, because the offset only grows until make_room orphans
        // the storage: no issued draw reads this range.
        void* p = glMapBufferRange(GL_COPY_WRITE_BUFFER, GLintptr(first), length,
                                   GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_RANGE_BIT | GL_MAP_UNSYNCHRONIZED_BIT);
        if (p) {
            std::memcpy(p, scratch, size_t(length));
            glUnmapBuffer(GL_COPY_WRITE_BUFFER);
        } else {
            glBufferSubData(GL_COPY_WRITE_BUFFER, GLintptr(first), length, scratch);
        }
        if (pgl.profiling) pica_gl_profile_add(pica_gl_prof_uploads, pica_gl_now_ms() - t0);
    }
    glBindBufferRange(GL_UNIFORM_BUFFER, 0, pgl.draw_buffer, GLintptr(draw_at), sizeof(PicaGlDrawBlock));
    if (!cpu_shaded)
        glBindBufferRange(GL_UNIFORM_BUFFER, 1, pgl.draw_buffer, GLintptr(vs_at), sizeof(PicaGlVsDrawBlock));
    s.offset = u32(end);
    out->draw_block = u32(draw_at);
    out->vs_block = u32(vs_at);
    out->input = u32(cpu_shaded ? vertices_at : input_at);
    out->indices = u32(indices_at);
    out->index_count = in.triangle_entries;
    out->reused_draw_block = reuse ? 1 : 0;
    out->raw = use_raw ? 1 : 0;
    if (!cpu_shaded) (use_raw ? s.raw_draws : s.fetched_draws)++;
    return 0;
}
