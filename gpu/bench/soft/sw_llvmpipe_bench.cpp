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
#include "sw_bench_scene.h"

namespace {

using namespace sw_scene;

u64 frame_pica(const PicaRegs& regs, const std::vector<PicaVertex>& v, const std::vector<u32>& index, u32 width,
               u32 height) {
    clear_pica(width, height);
    const u64 start = plat::monotonic_ns();
    draw_pica(regs, v, index);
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

// FNV-1a of a picture's bytes: a change to the rasteriser that should leave
// every picture as it was shows the same value.
u64 picture_hash(const std::vector<u8>& bytes) {
    u64 h = 0xcbf29ce484222325ull;
    for (u8 b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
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

// The scene's texture in guest memory, and the same texels upright for GL
// (GL's rows grow with t, the PICA's layout rows downwards).
GLuint make_texture() {
    const u64 n = u64(tex_side) * tex_side * 4;
    const u8* p = put_texture();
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
                std::printf("%2d workers %4ux%-4u %-10s: rasteriser %8.3f ms, picture %016llx\n", workers, width,
                            height, texturing_name[tex], median(ns) / 1e6,
                            static_cast<unsigned long long>(picture_hash(read_pica(width, height))));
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
                "apart %.3f/255 a channel on average (%016llx)\n",
                workers, width, height, texturing_name[tex], a / 1e6, b / 1e6, a / b, mean,
                static_cast<unsigned long long>(picture_hash(mine)));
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
