// The software rasteriser on a frame of the top screen's size (240 x 400,
// as the PICA lays it out): 2,000 triangles of mixed sizes in 100 draws of
// 20 (or 20 of 100), each colour worked through all six combiner stages,
// blended over the buffer and depth-tested with depth writes, clipped and
// set up as a draw does it. Prints the time of a frame with 1, 2, 4 and 8
// workers, with each draw rasterised as it is handed over (sw_draw) and
// with the frame's draws queued and rasterised together (sw_draw_queue,
// then sw_draw_flush), untextured and with one or two textures a triangle
// (an ETC1 texture of 128 x 128 and an RGBA8 one of 64 x 64, bilinear, each
// draw taking the next of eight).
//
// Each worker count runs in a process of its own, as the pool's size is
// fixed once it is made. Run it from a build without the sanitizers (a
// Release build).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pool.h"
#include "gpu/pica/tex.h"
#include "gpu/soft/sw_buffer.h"
#include "gpu/soft/sw_clip.h"
#include "gpu/soft/sw_raster.h"
#include "guest/cpu/guest_mem.h"
#include "platform/clock.h"

namespace {

constexpr u32 width = 240, height = 400;
constexpr u32 colour_pa = 0x18000000, depth_pa = 0x18100000;
constexpr u32 texture_pa = 0x18200000;
constexpr u32 texture_count = 8;
constexpr u32 etc1_side = 128, rgba8_side = 64;
constexpr u32 etc1_bytes = etc1_side * etc1_side / 2, rgba8_bytes = rgba8_side * rgba8_side * 4;
u32 draws = 100, per_draw = 20;
bool queued = false;
u32 textures = 0;  // a triangle's
const int frames = std::max(1, std::getenv("SW_BENCH_FRAMES") ? std::atoi(std::getenv("SW_BENCH_FRAMES")) : 40);
constexpr int warm_up = 3;

u32 g_seed = 12345;
f32 random01() {
    g_seed = g_seed * 1664525u + 1013904223u;
    return f32(g_seed >> 8) / 16777216.0f;
}

// Two stages of every kind the combiner has, and the buffer in use.
void set_regs(PicaRegs* r) {
    std::memset(r, 0, sizeof *r);
    u32* g = r->reg;
    g[pica_reg_fb_size] = width | (height - 1) << 12;
    g[pica_reg_colour_buffer] = colour_pa / 8;
    g[pica_reg_depth_buffer] = depth_pa / 8;
    g[pica_reg_colour_format] = sw_colour_rgba8 << 16;
    g[pica_reg_depth_format] = sw_depth_d24s8;
    g[pica_reg_viewport_half_w] = pica_f32_to_f24(width / 2.0f);
    g[pica_reg_viewport_half_h] = pica_f32_to_f24(height / 2.0f);
    g[0x04D] = pica_f32_to_f24(-1.0f);
    g[0x04E] = pica_f32_to_f24(0.0f);
    g[0x06D] = 1;
    g[0x113] = 0xF;
    g[0x114] = 3;
    g[0x115] = 3;
    g[pica_reg_depth_colour_mask] = 1 | 4 << 4 | 0xF << 8 | 1 << 12;  // less, written
    g[0x100] = 1 << 8;
    g[0x101] = 6 << 16 | 7 << 20 | 6 << 24 | 7 << 28;  // source alpha over
    struct Stage {
        u32 sources, operands, ops, constant, scale;
    };
    const Stage stages[6] = {
        {0x000E000E | 0x0 << 4, 0, 1 | 1 << 16, 0xFFC0A080, 0},                            // primary x constant
        {0x0000E0F | 0x0 << 24 | 0x000E0F00 << 0, 0, 4 | 4 << 16, 0xC0408020, 0},          // interpolate
        {0x00E0F | 0x0E0F << 16, 0, 8 | 1 << 16, 0x40202020, 0},                           // multiply-add
        {0x000F | 0xE << 4 | 0x0F << 16 | 0xE << 20, 3 << 4, 6 | 1 << 16, 0x80808080, 0},  // dot product
        {0x000F | 0xD << 4 | 0x0F << 16 | 0xD << 20, 0, 3 | 2 << 16, 0x10101010, 0},       // add signed
        {0x000F | 0xE << 4 | 0x0F << 16 | 0x0 << 20, 1, 1 | 1 << 16, 0xFFE0E0F0, 1},       // modulate, x2
    };
    for (int n = 0; n < 6; n++) {
        const u32 base = n < 4 ? 0xC0 + 8 * n : 0xF0 + 8 * (n - 4);
        g[base] = stages[n].sources;
        g[base + 1] = stages[n].operands;
        g[base + 2] = stages[n].ops;
        g[base + 3] = stages[n].constant;
        g[base + 4] = stages[n].scale;
    }
    g[0x0E0] = 0x3 << 8 | 0x3 << 12;  // stages 0 and 1 write the buffer
    g[0x0FD] = 0x80402010;
    if (textures >= 1) {
        // Stage 0 modulates the vertex colour by texture 0.
        g[0xC0] = 0x3 | 0x0 << 4 | 0x3 << 16 | 0x0 << 20;
        g[0x080] = 1;
        g[0x082] = etc1_side << 16 | etc1_side;
        g[0x083] = 2u << 12 | 2u << 8 | 2;  // repeat, bilinear
        g[0x08E] = pica_tex_etc1;
    }
    if (textures >= 2) {
        // Stage 1 blends texture 1 in by the constant's alpha.
        g[0xC8] = 0xF | 0x4 << 4 | 0xE << 8 | 0xF << 16 | 0x4 << 20 | 0xE << 24;
        g[0xC9] = 3 << 8 | 3 << 20;  // the constant's alpha as the third argument
        g[0x080] |= 2;
        g[0x092] = rgba8_side << 16 | rgba8_side;
        g[0x093] = 0u << 12 | 0u << 8 | 2;  // clamp, bilinear
        g[0x096] = pica_tex_rgba8;
    }
}

// Eight textures of each kind, of bytes that look like nothing in
// particular (every ETC1 block is one).
void make_textures() {
    const u32 va = pica_pa_to_va(texture_pa);
    const u64 n = u64(texture_count) * (etc1_bytes + rgba8_bytes);
    guest_mem_commit(va, n);
    u8* p = guest_mem_range(va, n);
    for (u64 i = 0; i < n; i++) p[i] = u8(random01() * 256);
}

// Draw d's textures.
void set_textures(PicaRegs* r, u32 d) {
    const u32 k = d % texture_count;
    r->reg[0x085] = (texture_pa + k * etc1_bytes) / 8;
    r->reg[0x095] = (texture_pa + texture_count * etc1_bytes + k * rgba8_bytes) / 8;
}

// A vertex at window (x, y) of the frame, at depth d, with clip w.
PicaVertex vertex(f32 x, f32 y, f32 d, f32 w) {
    PicaVertex v{};
    v.pos[0] = (x / (width / 2.0f) - 1) * w;
    v.pos[1] = (y / (height / 2.0f) - 1) * w;
    v.pos[2] = -d * w;
    v.pos[3] = w;
    for (int c = 0; c < 4; c++) v.colour[c] = 0.3f + 0.7f * random01();
    // About one texel of the first texture a pixel and half one of the
    // second, as a surface's texture lies over it, give or take a little.
    v.tc0[0] = x / etc1_side + 0.3f + 0.01f * random01();
    v.tc0[1] = y / etc1_side + 0.01f * random01();
    v.tc1[0] = x / (2 * rgba8_side);
    v.tc1[1] = y / (2 * rgba8_side) + 0.1f;
    return v;
}

// Triangles of fair shape (corners about a centre, a third of a turn
// apart, give or take): 60 % small (radius 2 to 6 pixels), 35 % medium (6
// to 18), 5 % large (20 to 45), about three layers deep over the frame;
// some reach past its edges and are clipped.
std::vector<PicaVertex> make_scene() {
    std::vector<PicaVertex> v;
    for (u32 i = 0; i < draws * per_draw; i++) {
        const f32 pick = random01();
        const f32 radius = pick < 0.6f ? 2 + 4 * random01() : pick < 0.95f ? 6 + 12 * random01() : 20 + 25 * random01();
        const f32 cx = -10 + (width + 20) * random01(), cy = -10 + (height + 20) * random01();
        const f32 d = 0.05f + 0.9f * random01();
        const f32 turn = 6.2831853f * random01();
        for (int k = 0; k < 3; k++) {
            const f32 angle = turn + 2.0943951f * f32(k) + 0.4f * (random01() - 0.5f);
            const f32 r = radius * (0.7f + 0.3f * random01());
            v.push_back(vertex(cx + r * std::cos(angle), cy + r * std::sin(angle), d + 0.02f * (random01() - 0.5f),
                               1 + 2 * random01()));
        }
    }
    return v;
}

void clear_buffers() {
    std::memset(guest_mem_range(pica_pa_to_va(colour_pa), width * height * 4), 0, width * height * 4);
    std::memset(guest_mem_range(pica_pa_to_va(depth_pa), width * height * 4), 0xFF, width * height * 4);
}

// One frame: every draw set up, clipped and rasterised; nanoseconds.
u64 frame(PicaRegs& regs, const std::vector<PicaVertex>& scene, const std::vector<u32>& index) {
    const u64 start = plat::monotonic_ns();
    for (u32 d = 0; d < draws; d++) {
        set_textures(&regs, d);
        const PicaVertex* v = &scene[d * per_draw * 3];
        if (queued)
            sw_draw_queue(regs, v, index.data(), per_draw * 3, sw_topology_list);
        else
            sw_draw(regs, v, index.data(), per_draw * 3, sw_topology_list);
    }
    if (queued) sw_draw_flush();
    return plat::monotonic_ns() - start;
}

// One worker count in this process: the pool is made with that many parts.
int run(int parts, const char* label) {
    if (guest_mem_reserve() != 0) {
        std::fprintf(stderr, "sw_bench: guest memory could not be reserved.\n");
        return 1;
    }
    if (gpu_pool_start(parts) != parts) {
        std::fprintf(stderr, "sw_bench: the worker pool could not start %d parts.\n", parts);
        return 1;
    }
    static PicaRegs regs;
    set_regs(&regs);
    const std::vector<PicaVertex> scene = make_scene();
    make_textures();
    std::vector<u32> index(per_draw * 3);
    for (u32 i = 0; i < index.size(); i++) index[i] = i;
    std::vector<u64> times;
    const u64 covered0 = sw_raster_stats.covered, written0 = sw_raster_stats.written;
    for (int f = 0; f < warm_up + frames; f++) {
        clear_buffers();
        const u64 ns = frame(regs, scene, index);
        if (f >= warm_up) times.push_back(ns);
    }
    std::sort(times.begin(), times.end());
    const u64 covered = (sw_raster_stats.covered - covered0) / (warm_up + frames);
    const u64 written = (sw_raster_stats.written - written0) / (warm_up + frames);
    std::printf("%s workers %d: %.3f ms a frame (median; best %.3f, worst %.3f); %llu pixels covered, %llu written\n",
                label, parts, f64(times[times.size() / 2]) / 1e6, f64(times[0]) / 1e6, f64(times.back()) / 1e6,
                (unsigned long long)covered, (unsigned long long)written);
    return 0;
}

// The system's load average, where the system tells it (figures from a
// shared machine mean little without it); empty elsewhere.
std::string load_average() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return "";
    char text[64] = {};
    const bool read = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    if (!read) return "";
    std::string s(text);
    // The three averages: the first three fields.
    size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; field++) end = s.find(' ', end + (field ? 1 : 0));
    return "load average " + s.substr(0, end);
}

const char* mode_name() {
    return queued ? "queued" : "drawn";
}

}  // namespace

// sw_bench [workers [draws [drawn|queued [textures]]]]: without arguments
// each worker count of 1, 2, 4 and 8 runs in a process of its own (the
// pool's size is fixed once it is made): untextured for 100 draws of 20
// triangles and for 20 of 100, drawn and queued; with one and with two
// textures for 100 draws of 20, drawn and queued.
int main(int argc, char** argv) {
    if (argc > 1) {
        const int parts = std::max(1, std::min(gpu_pool_limit, std::atoi(argv[1])));
        if (argc > 2) {
            draws = u32(std::max(1, std::min(2000, std::atoi(argv[2]))));
            per_draw = 2000 / draws;
        }
        if (argc > 3) queued = std::strcmp(argv[3], "queued") == 0;
        if (argc > 4) textures = u32(std::max(0, std::min(2, std::atoi(argv[4]))));
        char label[96];
        std::snprintf(label, sizeof label, "%4u draws of %4u triangles, %u textures, %-6s,", draws, per_draw, textures,
                      mode_name());
        return run(parts, label);
    }
    std::printf("A %ux%u frame of 2000 triangles, %d frames after %d to warm up (%s):\n", width, height, frames,
                warm_up, load_average().c_str());
    std::fflush(stdout);
    struct Case {
        int draws;
        const char* mode;
        int textures;
    };
    const Case cases[] = {{100, "drawn", 0}, {100, "queued", 0}, {20, "drawn", 0},  {20, "queued", 0},
                          {100, "drawn", 1}, {100, "queued", 1}, {100, "drawn", 2}, {100, "queued", 2}};
    int status = 0;
    for (const Case& c : cases)
        for (int parts : {1, 2, 4, 8}) {
            char command[1024];
            std::snprintf(command, sizeof command, "\"%s\" %d %d %s %d", argv[0], parts, c.draws, c.mode, c.textures);
            if (std::system(command) != 0) status = 1;
        }
    std::printf("(%s at the end)\n", load_average().c_str());
    return status;
}
