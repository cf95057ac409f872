// The software rasteriser beside Mesa's llvmpipe (through OSMesa, the
// reference of the tests, never linked into tdw), drawing the same scene in
// the same run: 2,000 triangles in 100 draws, Gouraud colours with alpha, a
// LESS depth test with depth writes, source-alpha blending, and optionally
// one 64x64 RGBA8 texture modulating the colour (nearest or bilinear,
// repeat), at 400x240 and at 1600x960 (the same scene four times larger).
// Each case takes rounds of one frame of each renderer, in turn (which goes
// first alternates), and prints the medians, their ratio (the rasteriser's
// time over llvmpipe's) and how far the two pictures lie apart on average.
//
// Each worker count runs in a process of its own, as the pool's size is
// fixed once it is made and llvmpipe reads LP_NUM_THREADS once; the count
// is given to both. `sw_llvmpipe_bench` runs 1 and 8 workers;
// `sw_llvmpipe_bench N [rounds [alone]]` runs one count (with `alone`, the
// rasteriser's frames only, for a profile or a count of instructions). Run it from a build
// without the sanitizers (a Release build).
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/osmesa.h>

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
#include "gpu/pica/tiles.h"
#include "gpu/soft/sw_buffer.h"
#include "gpu/soft/sw_raster.h"
#include "guest/cpu/guest_mem.h"
#include "platform/clock.h"
#include "platform/system.h"

namespace {

constexpr u32 base_width = 400, base_height = 240;
// FCRAM: the larger target does not fit VRAM.
constexpr u32 colour_pa = 0x20000000, depth_pa = 0x20800000, texture_pa = 0x21000000;
constexpr u32 tex_side = 64;
constexpr u32 draws = 100, per_draw = 20;

enum Texturing { untextured, nearest, bilinear };
const char* const texturing_name[3] = {"untextured", "nearest", "bilinear"};

u32 g_seed = 12345;
f32 random01() {
    g_seed = g_seed * 1664525u + 1013904223u;
    return f32(g_seed >> 8) / 16777216.0f;
}

// A corner of the scene: window position in units of the 400x240 frame,
// depth 0..1, clip w, colour and texture coordinates.
struct Corner {
    f32 x, y, d, w;
    f32 rgba[4];
    f32 s, t;
};

// Triangles of fair shape: 60 % small (radius 2 to 6 of the small frame's
// pixels), 35 % medium (6 to 18), 5 % large (20 to 45), about three layers
// deep; every corner inside the frame, so that neither renderer clips.
std::vector<Corner> make_scene() {
    std::vector<Corner> v;
    for (u32 i = 0; i < draws * per_draw; i++) {
        const f32 pick = random01();
        const f32 radius = pick < 0.6f ? 2 + 4 * random01() : pick < 0.95f ? 6 + 12 * random01() : 20 + 25 * random01();
        const f32 cx = radius + (base_width - 2 * radius) * random01();
        const f32 cy = radius + (base_height - 2 * radius) * random01();
        const f32 d = 0.05f + 0.9f * random01();
        const f32 turn = 6.2831853f * random01();
        for (int k = 0; k < 3; k++) {
            const f32 angle = turn + 2.0943951f * f32(k) + 0.4f * (random01() - 0.5f);
            const f32 r = radius * (0.7f + 0.3f * random01());
            Corner c{};
            c.x = std::min(std::max(cx + r * std::cos(angle), 0.0f), f32(base_width));
            c.y = std::min(std::max(cy + r * std::sin(angle), 0.0f), f32(base_height));
            c.d = d + 0.02f * (random01() - 0.5f);
            c.w = 1 + 2 * random01();
            for (f32& ch : c.rgba) ch = 0.2f + 0.8f * random01();
            // About one texel a pixel of the small frame.
            c.s = c.x / tex_side + 0.25f;
            c.t = c.y / tex_side;
            v.push_back(c);
        }
    }
    return v;
}

// ---- The rasteriser

void set_regs(PicaRegs* r, u32 width, u32 height, Texturing tex) {
    std::memset(r, 0, sizeof *r);
    u32* g = r->reg;
    g[pica_reg_fb_size] = width | (height - 1) << 12;
    g[pica_reg_colour_buffer] = colour_pa / 8;
    g[pica_reg_depth_buffer] = depth_pa / 8;
    g[pica_reg_colour_format] = sw_colour_rgba8 << 16;
    g[pica_reg_depth_format] = sw_depth_d24s8;
    g[pica_reg_viewport_half_w] = pica_f32_to_f24(f32(width) / 2);
    g[pica_reg_viewport_half_h] = pica_f32_to_f24(f32(height) / 2);
    g[0x04D] = pica_f32_to_f24(-1.0f);  // depth = -z / w
    g[0x04E] = pica_f32_to_f24(0.0f);
    g[0x06D] = 1;
    g[0x113] = 0xF;
    g[0x114] = 3;
    g[0x115] = 3;
    g[pica_reg_depth_colour_mask] = 1 | 4 << 4 | 0xF << 8 | 1 << 12;  // less, RGBA and depth written
    g[0x100] = 1 << 8;
    g[0x101] = 6 << 16 | 7 << 20 | 6 << 24 | 7 << 28;  // source alpha over
    g[0x102] = 3;
    // Stage 0: the vertex colour, or it times texture 0; the others pass it.
    if (tex == untextured) {
        g[0xC0] = 0;
        g[0xC2] = 0;
    } else {
        g[0xC0] = 0x3 | 0x0 << 4 | 0x3 << 16 | 0x0 << 20;
        g[0xC2] = 1 | 1 << 16;
        g[0x080] = 1;
        g[0x082] = tex_side << 16 | tex_side;
        g[0x083] = 2u << 12 | 2u << 8 | (tex == bilinear ? 2 : 0);  // repeat
        g[0x085] = texture_pa / 8;
        g[0x08E] = pica_tex_rgba8;
    }
    for (u32 n = 1; n < 6; n++) g[n < 4 ? 0xC0 + 8 * n : 0xF0 + 8 * (n - 4)] = 0x000F000F;
}

PicaVertex pica_vertex(const Corner& c, f32 scale, u32 width, u32 height) {
    PicaVertex v{};
    v.pos[0] = (c.x * scale / (f32(width) / 2) - 1) * c.w;
    v.pos[1] = (c.y * scale / (f32(height) / 2) - 1) * c.w;
    v.pos[2] = -c.d * c.w;
    v.pos[3] = c.w;
    for (int k = 0; k < 4; k++) v.colour[k] = c.rgba[k];
    v.tc0[0] = c.s;
    v.tc0[1] = c.t;
    return v;
}

void clear_pica(u32 width, u32 height) {
    const u64 n = u64(width) * height * 4;
    std::memset(guest_mem_range(pica_pa_to_va(colour_pa), n), 0, n);
    std::memset(guest_mem_range(pica_pa_to_va(depth_pa), n), 0xFF, n);  // depth 1, stencil 0xFF
}

u64 frame_pica(const PicaRegs& regs, const std::vector<PicaVertex>& v, const std::vector<u32>& index, u32 width,
               u32 height) {
    clear_pica(width, height);
    const u64 start = plat::monotonic_ns();
    for (u32 d = 0; d < draws; d++)
        sw_draw_queue(regs, &v[d * per_draw * 3], index.data(), per_draw * 3, sw_topology_list);
    sw_draw_flush();
    return plat::monotonic_ns() - start;
}

// The colour buffer upright as GL has it: row 0 the bottom, bytes R, G, B, A.
std::vector<u8> read_pica(u32 width, u32 height) {
    const u8* p = guest_mem_range(pica_pa_to_va(colour_pa), u64(width) * height * 4);
    std::vector<u8> out(u64(width) * height * 4);
    for (u32 y = 0; y < height; y++)
        for (u32 x = 0; x < width; x++) {
            const u8* s = p + pica_tiled_index(x, height - 1 - y, width) * 4;  // A, B, G, R
            u8* o = &out[(u64(y) * width + x) * 4];
            o[0] = s[3];
            o[1] = s[2];
            o[2] = s[1];
            o[3] = s[0];
        }
    return out;
}

// ---- llvmpipe

struct GlVertex {
    f32 pos[4], rgba[4], st[2];
};

std::vector<GlVertex> gl_vertices(const std::vector<Corner>& scene, f32 scale, u32 width, u32 height) {
    std::vector<GlVertex> out;
    for (const Corner& c : scene) {
        GlVertex v{};
        v.pos[0] = (c.x * scale / (f32(width) / 2) - 1) * c.w;
        v.pos[1] = (c.y * scale / (f32(height) / 2) - 1) * c.w;
        v.pos[2] = (2 * c.d - 1) * c.w;  // GL's depth range -1..1 onto 0..1
        v.pos[3] = c.w;
        std::memcpy(v.rgba, c.rgba, sizeof v.rgba);
        v.st[0] = c.s;
        v.st[1] = c.t;
        out.push_back(v);
    }
    return out;
}

void gl_state(u32 width, u32 height, Texturing tex, GLuint texture) {
    glViewport(0, 0, GLsizei(width), GLsizei(height));
    glDepthRange(0, 1);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glShadeModel(GL_SMOOTH);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glDepthMask(GL_TRUE);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    if (tex == untextured) {
        glDisable(GL_TEXTURE_2D);
    } else {
        glEnable(GL_TEXTURE_2D);
        glBindTexture(GL_TEXTURE_2D, texture);
        const GLint filter = tex == bilinear ? GL_LINEAR : GL_NEAREST;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    }
    glClearColor(0, 0, 0, 0);
    glClearDepth(1);
}

u64 frame_gl(const std::vector<GlVertex>& v, Texturing tex) {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glFinish();
    const u64 start = plat::monotonic_ns();
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glVertexPointer(4, GL_FLOAT, sizeof(GlVertex), v[0].pos);
    glColorPointer(4, GL_FLOAT, sizeof(GlVertex), v[0].rgba);
    if (tex != untextured) {
        glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        glTexCoordPointer(2, GL_FLOAT, sizeof(GlVertex), v[0].st);
    } else {
        glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    }
    for (u32 d = 0; d < draws; d++) glDrawArrays(GL_TRIANGLES, GLint(d * per_draw * 3), GLsizei(per_draw * 3));
    glFinish();
    return plat::monotonic_ns() - start;
}

// ---- The run

// A texture of smooth hues with some noise, in guest memory; and the same
// texels upright for GL (GL's rows grow with t, the PICA's layout rows
// downwards).
GLuint make_texture() {
    const u32 va = pica_pa_to_va(texture_pa);
    const u64 n = u64(tex_side) * tex_side * 4;
    u8* p = guest_mem_range(va, n);
    for (u32 y = 0; y < tex_side; y++)
        for (u32 x = 0; x < tex_side; x++) {
            u8* t = p + pica_tiled_index(x, y, tex_side) * 4;
            for (int c = 0; c < 4; c++)
                t[c] = u8(std::min(255.0f,
                                   128 + 100 * std::sin(0.2f * f32(x) * f32(c + 1) + 0.3f * f32(y)) + 24 * random01()));
        }
    const PicaTexelFn texel = pica_tex_texel_fn(pica_tex_rgba8);
    std::vector<u8> upright(n);
    for (u32 row = 0; row < tex_side; row++)
        for (u32 x = 0; x < tex_side; x++) {
            const u32 w = texel(p, tex_side, x, tex_side - 1 - row);
            for (int c = 0; c < 4; c++) upright[(u64(row) * tex_side + x) * 4 + c] = u8(w >> (8 * c));
        }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(tex_side), GLsizei(tex_side), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 upright.data());
    return texture;
}

f64 median(std::vector<u64> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? f64(v[n / 2]) : (f64(v[n / 2 - 1]) + f64(v[n / 2])) / 2;
}

std::string load_average() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return "load unknown";
    char text[64] = {};
    const bool read = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    if (!read) return "load unknown";
    std::string s(text);
    size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; field++) end = s.find(' ', end + (field ? 1 : 0));
    return "load average " + s.substr(0, end);
}

bool g_alone = false;  // the rasteriser only

int run(int workers, int rounds) {
    if (guest_mem_reserve() != 0) {
        std::fprintf(stderr, "sw_llvmpipe_bench: guest memory could not be reserved.\n");
        return 1;
    }
    if (gpu_pool_start(workers) != workers) {
        std::fprintf(stderr, "sw_llvmpipe_bench: the worker pool could not start %d parts.\n", workers);
        return 1;
    }
    const u32 max_w = base_width * 4, max_h = base_height * 4;
    const u64 buffer = u64(max_w) * max_h * 4;
    guest_mem_commit(pica_pa_to_va(colour_pa), buffer);
    guest_mem_commit(pica_pa_to_va(depth_pa), buffer);
    guest_mem_commit(pica_pa_to_va(texture_pa), u64(tex_side) * tex_side * 4);

    plat::env_set("LP_NUM_THREADS", std::to_string(workers).c_str());
    OSMesaContext context = OSMesaCreateContextExt(OSMESA_RGBA, 24, 0, 0, nullptr);
    if (!context) {
        std::fprintf(stderr, "sw_llvmpipe_bench: OSMesa gives no context.\n");
        return 1;
    }
    std::vector<u8> gl_pixels(buffer);
    if (!OSMesaMakeCurrent(context, gl_pixels.data(), GL_UNSIGNED_BYTE, GLsizei(max_w), GLsizei(max_h))) {
        std::fprintf(stderr, "sw_llvmpipe_bench: OSMesa cannot draw into its buffer.\n");
        return 1;
    }
    const std::vector<Corner> scene = make_scene();
    const GLuint texture = make_texture();
    std::vector<u32> index(per_draw * 3);
    for (u32 i = 0; i < index.size(); i++) index[i] = i;

    static PicaRegs regs;
    for (u32 scale : {1u, 4u}) {
        const u32 width = base_width * scale, height = base_height * scale;
        OSMesaMakeCurrent(context, gl_pixels.data(), GL_UNSIGNED_BYTE, GLsizei(width), GLsizei(height));
        std::vector<PicaVertex> pv;
        for (const Corner& c : scene) pv.push_back(pica_vertex(c, f32(scale), width, height));
        const std::vector<GlVertex> gv = gl_vertices(scene, f32(scale), width, height);
        const int n = scale == 1 ? rounds : std::max(3, rounds / 2);
        for (Texturing tex : {untextured, nearest, bilinear}) {
            set_regs(&regs, width, height, tex);
            gl_state(width, height, tex, texture);
            for (int w = 0; w < 2; w++) {
                frame_pica(regs, pv, index, width, height);
                if (!g_alone) frame_gl(gv, tex);
            }
            if (g_alone) {
                std::vector<u64> ns;
                for (int r = 0; r < n; r++) ns.push_back(frame_pica(regs, pv, index, width, height));
                std::printf("%2d workers %4ux%-4u %-10s: rasteriser %8.3f ms\n", workers, width, height,
                            texturing_name[tex], median(ns) / 1e6);
                continue;
            }
            std::vector<u64> pica_ns, gl_ns;
            for (int r = 0; r < n; r++) {
                if (r % 2) {
                    gl_ns.push_back(frame_gl(gv, tex));
                    pica_ns.push_back(frame_pica(regs, pv, index, width, height));
                } else {
                    pica_ns.push_back(frame_pica(regs, pv, index, width, height));
                    gl_ns.push_back(frame_gl(gv, tex));
                }
            }
            // Both pictures are those of the last frames drawn.
            const std::vector<u8> mine = read_pica(width, height);
            u64 diff = 0;
            for (u64 i = 0; i < mine.size(); i++) diff += u64(std::abs(int(mine[i]) - int(gl_pixels[i])));
            const f64 mean = f64(diff) / f64(mine.size());
            const f64 a = median(pica_ns), b = median(gl_ns);
            std::printf(
                "%2d workers %4ux%-4u %-10s: rasteriser %8.3f ms, llvmpipe %8.3f ms, ratio %5.2f; pictures "
                "apart %.3f/255 a channel on average\n",
                workers, width, height, texturing_name[tex], a / 1e6, b / 1e6, a / b, mean);
            std::fflush(stdout);
        }
    }
    OSMesaDestroyContext(context);
    return 0;
}

}  // namespace

// sw_llvmpipe_bench [workers [rounds]]: without arguments 1 and 8 workers,
// each in a process of its own, 15 rounds (half as many at 1600x960).
int main(int argc, char** argv) {
    if (argc > 1) {
        const int workers = std::max(1, std::min(gpu_pool_limit, std::atoi(argv[1])));
        const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
        g_alone = argc > 3 && std::strcmp(argv[3], "alone") == 0;
        return run(workers, rounds);
    }
    std::printf(
        "2000 triangles in 100 draws against llvmpipe (LP_NUM_THREADS = workers), medians of alternating "
        "rounds (%s):\n",
        load_average().c_str());
    std::fflush(stdout);
    int status = 0;
    for (int workers : {1, 8}) {
        const std::string command = "\"" + std::string(argv[0]) + "\" " + std::to_string(workers);
        if (std::system(command.c_str()) != 0) status = 1;
    }
    std::printf("(%s at the end)\n", load_average().c_str());
    return status;
}
