// One table of fragment-stage register states that every renderer draws
// against the software rasteriser: the full-target quad with varying
// colours, coordinates, normals and view vectors, the combiner, the alpha
// test, fog, the texture units' borders and fragment lighting with its
// tables. The Vulkan and the OpenGL fragment programs' tests each draw the
// whole table through their own harness.
#pragma once
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "gpu/pica/pica_state.h"
#include "gpu/pica/tex.h"
#include "gpu/soft/sw_raster.h"
#include "gpu/tests/soft/sw_test_support.h"
#include "guest/cpu/guest_mem.h"

namespace fragment_scenes {

constexpr u32 tex_va = 0x14100000;  // FCRAM
constexpr u32 tex_pa = tex_va + 0x0C000000;
constexpr u32 background = 0xFF302010;

struct Scene {
    const char* name;
    std::function<void(PicaRegs&)> regs;
    bool textures = false;     // the three units read 8 x 8 guest textures
    bool lights = false;       // fragment lighting is on
    bool perspective = false;  // corners at different clip w
    bool blend = false;        // needs the fixed-function blend
};

// The full-target quad (two triangles along the diagonal) with a colour,
// coordinates, quaternion and view vector that vary across it.
inline std::vector<PicaVertex> quad(f32 uv_lo, f32 uv_hi, bool perspective = false) {
    using sw_test::at;
    const f32 w[4] = {1, perspective ? 2.0f : 1, perspective ? 1.5f : 1, perspective ? 0.75f : 1};
    PicaVertex c[4] = {
        at(0, 0, 0.1f, 0.9f, 0.1f, 0.2f, 1.0f, w[0]),
        at(64, 0, 0.5f, 0.2f, 0.8f, 0.3f, 0.75f, w[1]),
        at(64, 64, 0.9f, 0.1f, 0.3f, 0.9f, 0.5f, w[2]),
        at(0, 64, 0.5f, 0.6f, 0.6f, 0.6f, 0.25f, w[3]),
    };
    const f32 u[4] = {uv_lo, uv_hi, uv_hi, uv_lo}, v[4] = {uv_lo, uv_lo, uv_hi, uv_hi};
    // Normals tilting away from the view (quaternions about x and y).
    const f32 q[4][4] = {{0.3f, 0, 0, 0.95f}, {0, 0.3f, 0, 0.95f}, {-0.2f, -0.2f, 0, 0.96f}, {0, 0, 0.1f, 1}};
    for (int i = 0; i < 4; i++) {
        c[i].tc0[0] = c[i].tc1[0] = c[i].tc2[0] = u[i];
        c[i].tc0[1] = c[i].tc1[1] = c[i].tc2[1] = v[i];
        c[i].tc0_w = 1;
        for (int k = 0; k < 4; k++) c[i].quat[k] = q[i][k];
        c[i].view[0] = 0.2f * f32(i) - 0.3f;
        c[i].view[1] = 0.1f;
        c[i].view[2] = 2.0f;  // towards the eye
    }
    return {c[0], c[1], c[2], c[0], c[2], c[3]};
}

// The scene's quad: textured scenes reach past the textures' edges.
inline std::vector<PicaVertex> scene_quad(const Scene& s) {
    return s.textures ? quad(-0.5f, 1.5f) : quad(0, 1, s.perspective);
}

// Stage s: sources, operands, modes, constant, scale.
inline void stage(PicaRegs& r, u32 s, u32 src, u32 ops, u32 mode, u32 constant = 0, u32 scale = 0) {
    const u32 base = s < 4 ? 0x0C0 + 8 * s : 0x0F0 + 8 * (s - 4);
    r.reg[base] = src;
    r.reg[base + 1] = ops;
    r.reg[base + 2] = mode;
    r.reg[base + 3] = constant;
    r.reg[base + 4] = scale;
}

// The lighting tables: ramps of several shapes, each entry's difference the
// step to the next; a falling fog table.
inline void tables() {
    for (u32 t = 0; t < pica_light_table_count; t++) {
        for (u32 i = 0; i < 256; i++) {
            auto f = [&](u32 k) {
                const f32 x = f32(k) / 255.0f;
                switch (t % 4) {
                case 0: return x;
                case 1: return x * x;
                case 2: return 1 - 0.5f * x;
                default: return 0.5f + 0.5f * std::sin(6 * x);
                }
            };
            const u32 value = u32(std::lround(f(i) * 4095));
            const f32 diff = (f(std::min(i + 1, 255u)) - f(i)) * 2047;
            const u32 mag = std::min(u32(std::lround(std::fabs(diff))), 2047u);
            pica_tables.lighting[t][i] = value | mag << 12 | (diff < 0 ? 1u << 23 : 0);
        }
    }
    for (u32 i = 0; i < 128; i++) pica_tables.fog[i] = (2047 - i * 16) << 13 | (u32(-16) & 0x1FFF);
}

// Positive and negative values as float16 (1.5.10).
inline u32 f16(f32 v) {
    const u32 b = std::bit_cast<u32>(v);
    if ((b & 0x7FFFFFFF) == 0) return (b >> 16) & 0x8000;
    const i32 e = i32((b >> 23) & 0xFF) - 127 + 15;
    return ((b >> 16) & 0x8000) | u32(std::clamp(e, 1, 30)) << 10 | ((b >> 13) & 0x3FF);
}

// A light in slot id: colours, position (float16), spot direction (0, 1,
// 0), distance bias and scale (float20).
inline void light(PicaRegs& r, u32 id, u32 config, f32 x, f32 y, f32 z) {
    u32* l = &r.reg[0x140 + 0x10 * id];
    auto rgb = [](u32 r, u32 g, u32 b) { return r << 20 | g << 10 | b; };
    l[0] = rgb(0x30, 0x18, 0x10 + 0x08 * id);  // specular 0
    l[1] = rgb(0x10, 0x28, 0x20);              // specular 1
    l[2] = rgb(0x48, 0x38 - 0x04 * id, 0x28);  // diffuse
    l[3] = rgb(0x08, 0x04, 0x0C);              // ambient
    l[4] = f16(x) | f16(y) << 16;
    l[5] = f16(z);
    l[6] = 0x07FF0000;
    l[7] = 0;
    l[9] = config;
    l[0xA] = 0x3B000;  // distance bias 1/16 (float20)
    l[0xB] = 0x3D000;  // distance scale 1/4
}

// The last entry of table t with the steepest difference: an input past the
// table's end that ran the difference on would brighten the picture.
inline void steep_end(u32 t, u32 last = 255) {
    pica_tables.lighting[t][last] = (pica_tables.lighting[t][last] & 0xFFF) | 2047u << 12;
}

inline const std::vector<Scene>& scenes() {
    static const std::vector<Scene> table = {
        {"vertex colour", [](PicaRegs&) {}},
        {"modulate with a constant, scaled",
         [](PicaRegs& r) { stage(r, 0, 0x00E000E0, 0, 0x00010001, 0x80C04020, 0x00010001); }},
        {"add, add signed, subtract over stages",
         [](PicaRegs& r) {
             stage(r, 0, 0x00E000E0, 0x00000000, 0x00020002, 0x20304050);
             stage(r, 1, 0x00F000F0, 0x00000000, 0x00030003, 0x40404040);
             stage(r, 2, 0x00E0F0E0, 0x00000010, 0x00050005, 0x10101010);
         }},
        {"interpolate, dot3 and multiply-add",
         [](PicaRegs& r) {
             stage(r, 0, 0x0E000E00, 0x00000000, 0x00040004, 0x60A0E020);
             stage(r, 1, 0x00E000E0, 0x00000000, 0x00000007, 0x80C08040);
             stage(r, 2, 0x0E0F0E0F, 0x00000200, 0x00080008, 0x30303030);
             stage(r, 3, 0x0E0F0E0F, 0x00003C00, 0x00090009, 0x70707070);
             stage(r, 4, 0x00F0E00F, 0x00000000, 0x00000006, 0x9090A0B0);
         }},
        {"operands: inverted, alpha and channels",
         [](PicaRegs& r) {
             stage(r, 0, 0x0000E0, 0x00001D1, 0x00010001, 0x40A0C0E0);
             stage(r, 1, 0x00F0F0F, 0x0000598, 0x00010001);
             stage(r, 2, 0x00F000F, 0x0007003, 0x00000000);
             stage(r, 3, 0x00F0F0F, 0x00054C6, 0x00010001);
         }},
        {"stage 0 source previous reads input 2",
         [](PicaRegs& r) { stage(r, 0, 0x0E0F0E0F, 0x00000000, 0x00010001, 0x6080A0C0); }},
        {"combiner buffer carried between stages",
         [](PicaRegs& r) {
             r.reg[0x0FD] = 0x80402010;
             r.reg[0x0E0] = 0x00000300;  // stages 0 and 1 write colour, none alpha
             stage(r, 0, 0x000E000E, 0, 0, 0xFF0000FF);
             stage(r, 1, 0x00000000, 0, 0);
             stage(r, 2, 0x00D000D0, 0, 0x00010001, 0xFFFFFFFF);  // reads the 0x0FD colour
             stage(r, 3, 0x00D0F0D0, 0, 0x00020002);              // reads stage 0's
         }},
        {"alpha test greater than 128 discards alpha 0.5",
         [](PicaRegs& r) {
             stage(r, 0, 0x000E0000, 0, 0, 0x80000000);
             r.reg[0x104] = 0x00008061;
         }},
        {"alpha test greater or equal keeps it",
         [](PicaRegs& r) {
             stage(r, 0, 0x000E0000, 0, 0, 0x80000000);
             r.reg[0x104] = 0x00008071;
         }},
        {"fog",
         [](PicaRegs& r) {
             r.reg[0x0E0] = 0x00000005;
             r.reg[0x0E1] = 0x00C08040;
         }},
        {"fog with the flip bit",
         [](PicaRegs& r) {
             r.reg[0x0E0] = 0x00010005;
             r.reg[0x0E1] = 0x002080F0;
         }},
        {"fog of the depth divided by w",
         [](PicaRegs& r) {
             r.reg[0x06D] = 0;
             r.reg[0x0E0] = 0x00000005;
             r.reg[0x0E1] = 0x00F0F0F0;
         },
         false, false, true},
        {"blending with the constant",
         [](PicaRegs& r) {
             r.reg[0x100] = 1u << 8;
             r.reg[0x101] = 0xA5CD0000;  // src constant colour, dst 1 - constant ...
             r.reg[0x103] = 0x40808080;
         },
         false, false, false, true},
        {"textures with border colours",
         [](PicaRegs& r) {
             r.reg[0x080] = 0x7;
             r.reg[0x081] = 0xFF00FF00;
             r.reg[0x091] = 0x800000FF;
             r.reg[0x099] = 0xFFFF0000;
             r.reg[0x083] = 0x00001000;  // unit 0: S to the border
             r.reg[0x093] = 0x00000100;  // unit 1: T to the border
             r.reg[0x09B] = 0x00001100;  // unit 2: both
             stage(r, 0, 0x00340034, 0, 0x00010001);
             stage(r, 1, 0x005F005F, 0, 0x00010001);
         },
         true},
        {"textures on unit 2 with unit 1's coordinates",
         [](PicaRegs& r) {
             r.reg[0x080] = 0x2005;
             r.reg[0x09B] = 0x00001100;
             r.reg[0x099] = 0xFF0080FF;
             stage(r, 0, 0x00350035, 0, 0x00020002);
         },
         true},
        {"one light, distance attenuation and spot",
         [](PicaRegs& r) {
             r.reg[0x08F] = 1;
             r.reg[0x1C2] = 0;
             r.reg[0x1C0] = 0x02008020;
             r.reg[0x1C3] = 0x00000040;  // configuration 4: D0, D1, RB, RG, RR
             r.reg[0x1D1] = 0x2000012;
             light(r, 0, 0x0, 0.5f, 0.5f, 1.0f);
             stage(r, 0, 0x00120012, 0, 0x00020002);
         },
         false, true},
        {"three lights, two-sided, directional, geometric factors",
         [](PicaRegs& r) {
             r.reg[0x08F] = 1;
             r.reg[0x1C2] = 2;
             r.reg[0x1C0] = 0x00401004;
             r.reg[0x1C3] = 0x0800008C;  // configuration 8, Fresnel into both alphas, clamped highlights
             r.reg[0x1D9] = 0x531;
             r.reg[0x1D0] = 0x0020000;  // RB's input signed
             r.reg[0x1D1] = 0x5340123;
             r.reg[0x1D2] = 0x0076100;
             light(r, 1, 0x2, -0.5f, 0.2f, 0.8f);
             light(r, 3, 0x5, 0.3f, -0.4f, 1.0f);
             light(r, 5, 0xE, 0.0f, 0.9f, 0.4f);
             stage(r, 0, 0x00000002, 0x00000000, 0x00000000);  // the specular colour
         },
         false, true},
        {"lighting with the tables switched off",
         [](PicaRegs& r) {
             r.reg[0x08F] = 1;
             r.reg[0x1C2] = 1;
             r.reg[0x1C3] = 0x00000040;
             r.reg[0x1C4] = 0xFFFFFFFF;
             r.reg[0x1D9] = 0x20;
             light(r, 0, 0x0, 0.0f, 0.0f, 1.0f);
             light(r, 2, 0x1, 0.3f, 0.3f, 1.0f);
             stage(r, 0, 0x00010001, 0, 0x00000000);  // the diffuse colour
         },
         false, true},
        {"a configuration without the green and blue reflection tables reads 1 for them",
         [](PicaRegs& r) {
             r.reg[0x08F] = 1;
             r.reg[0x1C2] = 0;
             r.reg[0x1C3] = 0x00000020;  // configuration 2: D0, D1, RR
             r.reg[0x1D1] = 0x0000000;   // every table from N.H
             light(r, 0, 0x1, 0.2f, 0.4f, 1.0f);
             r.reg[0x140] = 0;  // specular 0 off: the secondary colour is specular 1 alone
             stage(r, 0, 0x00000002, 0x00000000, 0x00000000);  // the specular colour
             // RR's last entries low, so that a green and blue that took its
             // value would darken apart from red.
             for (u32 i = 0; i < 256; i++) pica_tables.lighting[6][i] = 0x400;
         },
         false, true},
        {"bump mapping from unit 0 into the normal",
         [](PicaRegs& r) {
             r.reg[0x080] = 0x1;
             r.reg[0x08F] = 1;
             r.reg[0x1C2] = 0;
             r.reg[0x1C3] = 0x10000020;  // bump mode 1 from unit 0, configuration 2
             r.reg[0x1D1] = 0x0000030;
             light(r, 0, 0x1, 0.2f, 0.4f, 1.0f);
             stage(r, 0, 0x00010001, 0, 0);
         },
         true, true},
        {"bump normals kept unnormalised read the tables' ends",
         [](PicaRegs& r) {
             r.reg[0x080] = 0x1;
             r.reg[0x08F] = 1;
             r.reg[0x1C2] = 0;
             r.reg[0x1C3] = 0x50000040;  // bump mode 1 from unit 0 as it is, configuration 4
             r.reg[0x1D0] = 0x0000020;   // D1 signed
             r.reg[0x1D1] = 0x0000030;
             light(r, 0, 0x1, 0.2f, 0.4f, 1.0f);
             stage(r, 0, 0x00020002, 0, 0x00000000);  // the specular colour
             // The last entries (255 of D0 and the reflections, 127 of the
             // signed D1) with a steep difference.
             for (u32 t : {0u, 4u, 5u, 6u}) steep_end(t);
             steep_end(1, 127);
         },
         true, true},
        {"a spot direction longer than one reads the spot table's end",
         [](PicaRegs& r) {
             r.reg[0x08F] = 1;
             r.reg[0x1C2] = 1;
             r.reg[0x1C3] = 0x00000000;  // configuration 0: D0, RR
             r.reg[0x1C4] = 0x00110000;  // D0 and RR off: the spot term alone
             r.reg[0x1D9] = 0x10;
             r.reg[0x1D1] = 0x0000400;  // the spot term from its direction
             light(r, 0, 0x1, 0.0f, 0.6f, 0.8f);
             light(r, 1, 0x0, 0.0f, 0.9f, 0.3f);
             // Spot directions (0, 2, 0): 4095 / 2047 in the 13-bit field.
             r.reg[0x146] = 0x0FFF0000;
             r.reg[0x156] = 0x0FFF0000;
             stage(r, 0, 0x00010001, 0, 0x00000000);  // the diffuse colour
             steep_end(8);
             steep_end(9);
         },
         false, true},
    };
    return table;
}

// Texture units' pictures: a pattern of 8 x 8 RGBA8 texels in guest memory,
// decoded as the renderers upload it.
inline std::vector<u32> guest_texture(u32 seed) {
    std::vector<u8> bytes(64 * 4);
    std::mt19937 rng(seed);
    for (u8& b : bytes) b = u8(rng());
    u8* p = guest_mem_range(tex_va + seed * 0x1000, 256);
    if (p) std::memcpy(p, bytes.data(), bytes.size());
    std::vector<u32> out(64);
    pica_tex_decode(tex_va + seed * 0x1000, 0, 8, 8, out.data());
    return out;
}

inline void texture_regs(PicaRegs& r) {
    const u32 units[3][3] = {{0x082, 0x085, 0x08E}, {0x092, 0x095, 0x096}, {0x09A, 0x09D, 0x09E}};
    for (u32 u = 0; u < 3; u++) {
        r.reg[units[u][0]] = 8u << 16 | 8u;  // width in the high half, height in the low
        r.reg[units[u][1]] = (tex_pa + u * 0x1000) / 8;
        r.reg[units[u][2]] = 0;  // RGBA8
    }
}

// The scene's registers and tables over the plain registers.
inline void set_up(const Scene& s) {
    std::memset(&pica_tables, 0, sizeof pica_tables);
    sw_test::plain_regs(&pica_regs);
    tables();
    s.regs(pica_regs);
    if (s.textures) texture_regs(pica_regs);
}

inline int channel_diff(u32 a, u32 b) {
    int d = 0;
    for (int c = 0; c < 4; c++) d = std::max(d, std::abs(int((a >> (8 * c)) & 0xFF) - int((b >> (8 * c)) & 0xFF)));
    return d;
}

// Away from the quad's diagonal (its one inner edge) and the border.
inline bool inner(u32 x, u32 row) {
    const f32 y = f32(63 - row) + 0.5f, fx = f32(x) + 0.5f;
    return std::fabs(fx - y) > 2.0f && x > 0 && x < 63 && row > 0 && row < 63;
}

// The software rasteriser's picture, upright, R lowest.
inline std::vector<u32> software(const std::vector<PicaVertex>& v) {
    sw_test::clear(__builtin_bswap32(background));
    sw_raster_set_parts(1);
    sw_test::draw_list(pica_regs, v);
    sw_draw_flush();
    std::vector<u32> out = sw_test::upright(sw_test::colour_va);
    for (u32& p : out) p = __builtin_bswap32(p);  // stored A, B, G, R
    return out;
}

// Where a renderer's picture differs from the rasteriser's by more than 2 in
// a channel away from edges: empty when it does not.
inline std::string compare(const std::vector<u32>& got, const std::vector<u32>& want, const char* renderer) {
    if (got.size() != want.size()) return "the pictures differ in size";
    int worst = 0, bad = 0;
    u32 first = ~0u;
    for (u32 i = 0; i < want.size(); i++) {
        if (!inner(i % 64, i / 64)) continue;
        const int d = channel_diff(got[i], want[i]);
        worst = std::max(worst, d);
        if (d > 2) {
            bad++;
            if (first == ~0u) first = i;
        }
    }
    if (first == ~0u) return {};
    char text[200];
    std::snprintf(text, sizeof text,
                  "%d pixels differ from the software rasteriser by up to %d; first at x %u row %u: %s %08x sw %08x",
                  bad, worst, first % 64, first / 64, renderer, got[first], want[first]);
    return text;
}

}  // namespace fragment_scenes
