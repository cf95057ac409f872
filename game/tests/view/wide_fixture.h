// What the wide view's tests share: the view as at the start and active,
// the register file and the float uniforms cleared with the top screen's
// viewport, textures of a chosen size, format and signature in the game's
// FCRAM or VRAM, quads of shaded vertices, and the pass-through vertex
// program of the wideview test game over a vertex buffer of the test's own
// for the probes, which shade on the CPU.
#pragma once
#include <cstring>
#include <initializer_list>
#include <vector>

#include "game/view.h"
#include "game/view/frame.h"
#include "game/view/panels.h"
#include "game/view/wide.h"
#include "gpu/draw/pica_draw.h"
#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vs.h"
#include "gpu/view/pica_view.h"
#include "guest/cpu/guest_mem.h"
#include "view_fixture.h"
#include "wideview_scene.h"

constexpr u32 fcram_va = 0x14000000, fcram_pa = 0x20000000;
constexpr u32 vram_va = 0x1F000000, vram_pa = 0x18000000;
constexpr u32 f24_120 = 0x45E000, f24_200 = 0x469000, f24_160 = 0x464000;

// One draw's shaded vertices as a renderer hands them over: vertices[slots[k]].
struct ShadedDraw {
    std::vector<PicaVertex> vertices;
    std::vector<u32> slots;
    u32 count() const { return u32(slots.size()); }
};

inline PicaVertex shaded(f32 x, f32 y, f32 w = 1, f32 u = 0, f32 v = 0) {
    PicaVertex p{};
    p.pos[0] = x * w;
    p.pos[1] = y * w;
    p.pos[2] = -0.5f * w;
    p.pos[3] = w;
    for (f32& c : p.colour) c = 1;
    p.tc0[0] = u;
    p.tc0[1] = v;
    return p;
}

// A quad from (x0, y0) to (x1, y1) in clip units, w at each corner, its
// coordinates 0..1 across (or as given), the slots in reverse so that a
// placement that reads vertices[k] in place of vertices[slots[k]] is seen.
inline ShadedDraw quad(f32 x0, f32 x1, f32 y0, f32 y1, std::initializer_list<f32> w = {1, 1, 1, 1}, f32 u0 = 0,
                       f32 u1 = 1, f32 v0 = 0, f32 v1 = 1) {
    ShadedDraw d;
    const f32* ws = w.begin();
    d.vertices = {shaded(x0, y0, ws[0], u0, v0), shaded(x1, y0, ws[1], u1, v0), shaded(x0, y1, ws[2], u0, v1),
                  shaded(x1, y1, ws[3], u1, v1)};
    d.slots = {3, 2, 1, 0};
    return d;
}

// n vertices on the box's corners in turn (a ring of n, say).
inline ShadedDraw corners(u32 n, f32 x0, f32 x1, f32 y0, f32 y1) {
    ShadedDraw d;
    for (u32 i = 0; i < n; i++) {
        const u32 c = i % 4;
        d.vertices.push_back(shaded(c & 1 ? x1 : x0, c & 2 ? y1 : y0));
        d.slots.push_back(i);
    }
    return d;
}

// Its helpers are public: the tables of draws set the state up through them.
class WideTest : public ViewTest {
public:
    void SetUp() override {
        ViewTest::SetUp();
        std::memset(&pica_regs, 0, sizeof pica_regs);
        std::memset(pica_shader.uniforms, 0, sizeof pica_shader.uniforms);
        std::memset(&pica_input, 0, sizeof pica_input);
        guest_mem_commit(fcram_va, 0x100000);
        guest_mem_commit(vram_va, 0x100000);
        pica_draw_test_reset();
        embr_view_set_active(1);
        top_viewport();
        aspect(1.7777778f);
    }
    void TearDown() override {
        std::memset(&pica_regs, 0, sizeof pica_regs);
        std::memset(pica_shader.uniforms, 0, sizeof pica_shader.uniforms);
        ViewTest::TearDown();
    }

    static void aspect(f32 a) { embr_view_aspect.store(a); }
    static void top_viewport() {
        pica_regs.reg[0x041] = f24_120;
        pica_regs.reg[0x043] = f24_200;
    }
    static void touch_viewport() {
        pica_regs.reg[0x041] = f24_120;
        pica_regs.reg[0x043] = f24_160;
    }
    static void depth_test(bool on) { pica_regs.reg[0x107] = on ? 0x1F41 : 0x0F00; }
    static void uniform(u32 row, f32 x, f32 y, f32 z, f32 w) {
        f32* c = pica_shader.uniforms[row].c;
        c[0] = x, c[1] = y, c[2] = z, c[3] = w;
    }
    // A projection of the game's form at row r: its aspect -y / x.
    static void projection(u32 r, f32 y, f32 x = -1) {
        uniform(r, 0, y, 0, 0);
        uniform(r + 1, x, 0, 0, 0);
        uniform(r + 3, 0, 0, -1, 0);
    }
    // Texture unit 0 on a texture at the guest address (FCRAM by default)
    // with that signature; its parameter word (filters, wraps).
    static void texture0(u32 width, u32 height, u32 format, u32 signature, u32 param = 0, u32 va = fcram_va + 0x40000) {
        const u32 bytes = std::max<u32>(4, width * height * wv_texel_bits(format) / 8);
        u8* at = guest_mem_range(va, bytes);
        ASSERT_NE(at, nullptr);
        std::vector<u32> words((bytes + 3) / 4);
        for (u32 i = 0; i < words.size(); i++) words[i] = 0x9E3779B9u * (i + 1);
        wv_sign_texture(words.data(), width, height, format, signature);
        std::memcpy(at, words.data(), bytes);
        pica_regs.reg[0x080] |= 1;
        pica_regs.reg[0x082] = width << 16 | height;
        pica_regs.reg[0x083] = param;
        const u32 pa = va >= vram_va ? va - vram_va + vram_pa : va - fcram_va + fcram_pa;
        pica_regs.reg[0x085] = pa / 8;
        pica_regs.reg[0x08E] = format;
    }
    static void no_texture() { pica_regs.reg[0x080] &= ~1u; }

    int place(const ShadedDraw& d, ViewAdjust* a, PanelClamp* clamp) {
        return embr_wide_place_ui(d.vertices.data(), d.slots.data(), d.count(), &a->scale_x, &a->scale_y, &a->offset_x,
                                  &a->offset_y, clamp);
    }
    int adjust(const ShadedDraw* d, ViewAdjust* a, PanelClamp* clamp, f32* camera_term = nullptr) {
        f32 own = 0;
        return embr_wide_adjust_draw(d ? d->vertices.data() : nullptr, d ? d->slots.data() : nullptr,
                                     d ? d->count() : 0, camera_term ? camera_term : &own, a, clamp);
    }

    // ---- The pass-through program over a vertex buffer (in FCRAM unless
    // a test moves it), its index lists after it

    u32 buffer_va = fcram_va, buffer_pa = fcram_pa;
    static constexpr u32 index_offset = 0x2000;

    static void run_words(const std::vector<u32>& words) {
        pica_run_list(reinterpret_cast<const u8*>(words.data()), 0, u32(words.size() * 4));
    }
    // The program and the vertex buffer's layout (no draw).
    void program() {
        std::vector<u32> words(2048);
        TriList l = {words.data(), 0};
        wv_put_program(&l, 0);
        tri_put_vertex_buffer(&l, buffer_pa);
        tri_put(&l, 0x010, 0x12345678);
        while (l.n % 4) tri_put(&l, 0x010, 0x12345678);
        words.resize(l.n);
        run_words(words);
        top_viewport();
    }
    // The vertex buffer and a consecutive draw of all its vertices.
    void buffer(const std::vector<WvVertex>& vertices) {
        f32* out = reinterpret_cast<f32*>(guest_mem_range(buffer_va, u32(vertices.size()) * TRI_VERTEX_BYTES));
        for (size_t i = 0; i < vertices.size(); i++) {
            const WvVertex& v = vertices[i];
            const f32 values[10] = {v.x * v.w, v.y * v.w, -v.depth * v.w, v.w, v.r, v.g, v.b, v.a, v.u, v.v};
            std::memcpy(out + 10 * i, values, sizeof values);
        }
        pica_regs.reg[pica_reg_vertex_count] = u32(vertices.size());
        pica_regs.reg[pica_reg_vertex_offset] = 0;
    }
    // An index list of 16-bit entries (or 8-bit) after the buffer.
    void indices(const std::vector<u16>& list, bool wide = true) {
        u8* at = guest_mem_range(buffer_va + index_offset, u32(list.size()) * 2);
        for (size_t i = 0; i < list.size(); i++) {
            if (wide)
                std::memcpy(at + 2 * i, &list[i], 2);
            else
                at[i] = u8(list[i]);
        }
        pica_regs.reg[pica_reg_index_buffer] = index_offset | (wide ? 0x80000000u : 0);
        pica_regs.reg[pica_reg_vertex_count] = u32(list.size());
    }
    // A quad over the box as the vertex buffer's strip, one colour.
    static std::vector<WvVertex> strip(f32 x0, f32 x1, f32 y0, f32 y1, f32 r, f32 g, f32 b, f32 a, f32 w = 1) {
        return {{x0, y0, 0.5f, w, r, g, b, a, 0, 0},
                {x1, y0, 0.5f, w, r, g, b, a, 1, 0},
                {x0, y1, 0.5f, w, r, g, b, a, 0, 1},
                {x1, y1, 0.5f, w, r, g, b, a, 1, 1}};
    }
};
