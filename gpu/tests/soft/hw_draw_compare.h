// What the hardware renderers' draw tests share: the software rasteriser's
// register-write fixtures (sw_fixtures.h) played through a renderer's draw
// entry, with vertices shaded on the CPU or handed over as the attributes of
// a pass-through vertex program for the GPU to shade; the colour buffer the
// renderer wrote back into guest memory held against the rasteriser's
// recorded picture within 2 per channel away from edges; and the fog and
// lighting scenes, which the rasteriser draws at the test's side.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "golden_support.h"
#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_vs.h"
#include "sw_fixtures.h"
#include "vs_cases.h"

namespace hw_draw {

using namespace sw_fixtures;

constexpr u32 attr_pa = 0x20200000, attr_va = attr_pa - 0x0C000000;  // FCRAM
constexpr u32 attr_vectors = 7;

// The vertex as the pass-through program's seven input attributes.
inline void put_attributes(const std::vector<PicaVertex>& v) {
    const u32 bytes = u32(v.size()) * attr_vectors * 16;
    guest_mem_commit(attr_va, bytes);
    f32* out = reinterpret_cast<f32*>(guest_mem_range(attr_va, bytes));
    ASSERT_NE(out, nullptr);
    for (const PicaVertex& p : v) {
        const f32 a[attr_vectors][4] = {
            {p.pos[0], p.pos[1], p.pos[2], p.pos[3]},
            {p.colour[0], p.colour[1], p.colour[2], p.colour[3]},
            {p.tc0[0], p.tc0[1], p.tc0_w, 0},
            {p.tc1[0], p.tc1[1], 0, 0},
            {p.tc2[0], p.tc2[1], 0, 0},
            {p.quat[0], p.quat[1], p.quat[2], p.quat[3]},
            {p.view[0], p.view[1], p.view[2], 0},
        };
        std::memcpy(out, a, sizeof a);
        out += attr_vectors * 4;
    }
}

// The program o0-o6 = v0-v6 with its loader and output map, beside the
// fixture's registers.
inline void put_pass_through_program() {
    using namespace vs_cases;
    u32 program[attr_vectors + 1];
    for (u32 i = 0; i < attr_vectors; i++) program[i] = arith(MOV, o(i), v(i), 0, 0);
    program[attr_vectors] = flow(END);
    const u32 descriptor = desc("xyzw");
    // A new generation only when the program changes, as its uploads make.
    if (std::memcmp(pica_shader.program, program, sizeof program) != 0 || pica_shader.descriptors[0] != descriptor) {
        std::memset(pica_shader.program, 0, sizeof pica_shader.program);
        std::memcpy(pica_shader.program, program, sizeof program);
        pica_shader.descriptors[0] = descriptor;
        pica_shader.generation++;
    }
    u32* r = pica_regs.reg;
    r[0x200] = attr_pa / 8;
    r[0x201] = 0x0FFFFFFF;  // seven float x 4 attributes
    r[0x202] = (attr_vectors - 1) << 28;
    r[0x203] = 0;
    r[0x204] = 0x06543210;
    r[0x205] = (attr_vectors * 16) << 16 | attr_vectors << 28;
    r[pica_reg_bool_uniforms] = 0;
    r[pica_reg_vs_entry] = 0x7FFF0000;
    r[pica_reg_vs_input_map_low] = 0x76543210;
    r[pica_reg_vs_input_map_high] = 0xFEDCBA98;
    r[pica_reg_vs_output_mask] = 0x7F;
    r[pica_reg_output_count] = 7;
    const u32 map[7] = {0x03020100, 0x0B0A0908, 0x1F100D0C, 0x1F1F0F0E, 0x1F1F1716, 0x07060504, 0x1F141312};
    for (u32 i = 0; i < 7; i++) r[0x050 + i] = map[i];
}

// A renderer's draw entry (as pica_hw_draw's) and what a test does around
// a fixture: forget drops its targets and textures with the GPU idle,
// finish ends the batch and writes the colour buffer back to guest memory.
struct Renderer {
    const char* name;  // the prefix of the pictures written where they differ
    void (*draw)(const PicaVertex* vertices, const u32* fetch, const u32* slots, u32 unique, const u32* index,
                 u32 count, u32 topology);
    void (*forget)();
    void (*finish)();
};

// Hands vertices to the draw: shaded (the CPU path) or as attributes the
// GPU shades.
inline void draw_vertices(const Renderer& r, const std::vector<PicaVertex>& v, u32 topology, bool gpu) {
    const u32 n = u32(v.size());
    std::vector<u32> ids(n);
    for (u32 i = 0; i < n; i++) ids[i] = i;
    if (gpu) {
        put_attributes(v);
        put_pass_through_program();
        r.draw(nullptr, ids.data(), ids.data(), n, ids.data(), n, topology);
    } else {
        r.draw(v.data(), ids.data(), ids.data(), n, ids.data(), n, topology);
    }
}

// The fixture being played: its draws, in order, go to the renderer.
struct Playing {
    const Renderer* renderer = nullptr;
    const Player* player = nullptr;
    size_t next = 0;
    bool gpu = false;
};
inline Playing playing;

inline void draw_from_fixture(int) {
    ASSERT_LT(playing.next, playing.player->draws.size());
    const std::vector<PicaVertex>& v = playing.player->draws[playing.next++];
    draw_vertices(*playing.renderer, v, (pica_regs.reg[pica_reg_topology] >> 8) & 3, playing.gpu);
}

// The colour buffer upright as R, G, B, A bytes (R lowest).
inline std::vector<u32> colour_picture() {
    std::vector<u32> c = upright(colour_va);
    for (u32& p : c) p = __builtin_bswap32(p);
    return c;
}

inline int channel_difference(u32 a, u32 b) {
    int d = 0;
    for (int k = 0; k < 4; k++) d = std::max(d, std::abs(int((a >> (8 * k)) & 0xFF) - int((b >> (8 * k)) & 0xFF)));
    return d;
}

// Pixels beside a step of more than 32 in either picture: an edge.
inline std::vector<bool> edges(const std::vector<u32>& a, const std::vector<u32>& b) {
    std::vector<bool> e(size * size, false);
    for (u32 y = 0; y < size; y++)
        for (u32 x = 0; x < size; x++)
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    const i32 nx = i32(x) + dx, ny = i32(y) + dy;
                    if (nx < 0 || ny < 0 || nx >= i32(size) || ny >= i32(size)) continue;
                    const u32 i = y * size + x, j = u32(ny) * size + u32(nx);
                    if (channel_difference(a[i], a[j]) > 32 || channel_difference(b[i], b[j]) > 32) e[i] = true;
                }
    return e;
}

// "" when every pixel away from edges is within 2 per channel, else how
// many differ and the first few of them; *compared counts those pixels.
inline std::string near(const std::vector<u32>& got, const std::vector<u32>& want, u32* compared) {
    const std::vector<bool> e = edges(got, want);
    u32 bad = 0;
    std::string first;
    *compared = 0;
    for (u32 i = 0; i < size * size; i++) {
        if (e[i]) continue;
        ++*compared;
        if (channel_difference(got[i], want[i]) > 2 && bad++ < 4) {
            char text[96];
            std::snprintf(text, sizeof text, "%s(%u, row %u from the top): %08x against %08x", bad > 1 ? "; " : "",
                          i % size, i / size, got[i], want[i]);
            first += text;
        }
    }
    return bad ? std::to_string(bad) + " pixels away from edges differ by more than 2, the first at " + first : "";
}

// Plays a fixture's register writes through the command processor, its
// draws through the renderer, and gives the colour buffer written back.
inline std::vector<u32> play(const Renderer& r, const Fixture& f, bool gpu) {
    Player player;
    f.play(player);
    r.forget();
    clear(0, 0);
    guest_mem_mark_all_written();
    std::memset(&pica_regs, 0, sizeof pica_regs);
    pica_list_test_reset();
    PicaCalls calls{};
    calls.draw = draw_from_fixture;
    pica_set_calls(calls);
    playing = Playing{&r, &player, 0, gpu};
    pica_test::guest_write_list(list_va, player.list);
    pica_run_list(nullptr, list_va, player.list.bytes());
    pica_set_calls(PicaCalls{});
    EXPECT_EQ(playing.next, player.draws.size()) << f.name;
    playing = Playing{};
    r.finish();
    return colour_picture();
}

// One fixture against its recorded picture (golden_dir/sw_<name>_colour.png);
// where they differ the renderer's picture is written to the working folder
// and its name printed.
inline void check_fixture(const Renderer& r, const Fixture& f, bool gpu, const std::string& golden_dir) {
    const std::vector<u32> got = play(r, f, gpu);
    std::vector<u32> want;
    const std::string path = golden_dir + "/sw_" + f.name + "_colour.png";
    ASSERT_TRUE(golden_read_png(path, &want, size, size)) << path;
    u32 compared = 0;
    const std::string diff = near(got, want, &compared);
    EXPECT_EQ(diff, "") << f.name;
    EXPECT_GT(compared, size * size / 4) << f.name << ": most of the picture is compared";
    if (!diff.empty()) {
        const std::string seen = std::string(r.name) + "_" + f.name + (gpu ? "_gpu" : "_cpu") + ".png";
        golden_write_png(seen, got, size, size);
        std::printf("%s: the %s picture is %s\n", f.name, r.name, seen.c_str());
    }
}

// ---- Fog and lighting against the rasteriser drawing the same now

// The lighting tables as ramps of four shapes (each entry's difference the
// step to the next) and a falling fog table.
inline void ramp_tables() {
    for (u32 t = 0; t < pica_light_table_count; t++) {
        for (u32 i = 0; i < 256; i++) {
            auto f = [&](u32 k) {
                const f32 x = f32(k) / 255.0f;
                return t % 4 == 0 ? x : t % 4 == 1 ? x * x : t % 4 == 2 ? 1 - 0.5f * x : 0.25f + 0.5f * x;
            };
            const u32 value = u32(std::lround(f(i) * 4095));
            const f32 diff = (f(std::min(i + 1, 255u)) - f(i)) * 2047;
            const u32 mag = std::min(u32(std::lround(std::fabs(diff))), 2047u);
            pica_tables.lighting[t][i] = value | mag << 12 | (diff < 0 ? 1u << 23 : 0);
        }
    }
    for (u32 i = 0; i < 128; i++) pica_tables.fog[i] = (2047 - i * 16) << 13 | (u32(-16) & 0x1FFF);
    pica_tables.generation++;
}

// The full target as two triangles with depths, quaternions and view
// vectors that vary across it.
inline std::vector<PicaVertex> shaded_quad() {
    PicaVertex c[4] = {at(0, 0, 0.1f, 0.9f, 0.1f, 0.2f, 1.0f), at(64, 0, 0.5f, 0.2f, 0.8f, 0.3f, 0.75f),
                       at(64, 64, 0.9f, 0.1f, 0.3f, 0.9f, 0.5f), at(0, 64, 0.5f, 0.6f, 0.6f, 0.6f, 0.25f)};
    const f32 q[4][4] = {{0.3f, 0, 0, 0.95f}, {0, 0.3f, 0, 0.95f}, {-0.2f, -0.2f, 0, 0.96f}, {0, 0, 0.1f, 1}};
    for (int i = 0; i < 4; i++) {
        for (int k = 0; k < 4; k++) c[i].quat[k] = q[i][k];
        c[i].view[0] = 0.2f * f32(i) - 0.3f;
        c[i].view[1] = 0.1f;
        c[i].view[2] = 2.0f;
    }
    return {c[0], c[1], c[2], c[0], c[2], c[3]};
}

// Light 0: colours, a position in float16, spot (0, 1, 0), distance bias
// 1/16 and scale 1/4.
inline void light0(u32* r) {
    u32* l = &r[0x140];
    l[0] = 0x30u << 20 | 0x18u << 10 | 0x10;
    l[1] = 0x10u << 20 | 0x28u << 10 | 0x20;
    l[2] = 0x48u << 20 | 0x38u << 10 | 0x28;
    l[3] = 0x08u << 20 | 0x04u << 10 | 0x0C;
    l[4] = 0x3800 | 0x3800u << 16;  // x 0.5, y 0.5
    l[5] = 0x3C00;                  // z 1
    l[6] = 0x07FF0000;
    l[9] = 0;
    l[0xA] = 0x3B000;
    l[0xB] = 0x3D000;
}

struct LiveScene {
    const char* name;
    void (*regs)(u32* r);
};
inline const LiveScene live_scenes[] = {
    {"fog", [](u32* r) { r[0x0E0] = 5, r[0x0E1] = 0x00C08040; }},
    {"fog with the flip bit", [](u32* r) { r[0x0E0] = 0x00010005, r[0x0E1] = 0x002080F0; }},
    {"one light with distance attenuation and spot",
     [](u32* r) {
         r[0x08F] = 1;
         r[0x1C0] = 0x02008020;
         r[0x1C2] = 0;
         r[0x1C3] = 0x00000040;
         r[0x1D1] = 0x2000012;
         light0(r);
         r[0x0C0] = 0x00120012;  // stage 0: primary plus secondary lighting colour
         r[0x0C2] = 0x00020002;
     }},
};

// A scene drawn by the rasteriser, then by the renderer: their pictures
// within 2 per channel away from edges.
inline void check_live_scene(const Renderer& r, const LiveScene& scene, bool gpu) {
    ramp_tables();
    const std::vector<PicaVertex> v = shaded_quad();
    PicaRegs regs;
    plain_regs(&regs);
    scene.regs(regs.reg);
    r.forget();
    clear(0, 0);
    draw_list(regs, v);
    sw_draw_flush();
    const std::vector<u32> want = colour_picture();
    clear(0, 0);
    guest_mem_mark_all_written();
    pica_regs = regs;
    draw_vertices(r, v, 0, gpu);
    r.finish();
    const std::vector<u32> got = colour_picture();
    u32 compared = 0;
    const std::string diff = near(got, want, &compared);
    EXPECT_EQ(diff, "") << scene.name;
    EXPECT_GT(compared, size * size / 2) << scene.name;
    EXPECT_NE(want[32 * size + 32] & 0xFFFFFF, 0u) << scene.name << ": the scene draws";
    if (!diff.empty()) {
        std::string seen = std::string(r.name) + "_" + scene.name + (gpu ? "_gpu" : "_cpu") + ".png";
        std::replace(seen.begin(), seen.end(), ' ', '_');
        golden_write_png(seen, got, size, size);
        std::printf("%s: the %s picture is %s\n", scene.name, r.name, seen.c_str());
    }
}

}  // namespace hw_draw
