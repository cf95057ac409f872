// The software rasteriser against Mesa's software OpenGL (OSMesa on
// llvmpipe), drawing the same untextured triangles into a 64x64 buffer:
// coverage must match pixel for pixel and colours within 1 of 255. Then the
// textured quads of sw_textured_scene.h, an RGBA8 texture times a flat vertex
// colour in four wrap modes and filters, one of them in perspective.
//
// Where the two differ by rule, and how the cases keep to where they agree:
// - Snapping: llvmpipe snaps window positions to 1/256 of a pixel, the
//   rasteriser takes full floats. Every vertex here lies on a 1/16-pixel
//   grid (and w is a power of two), where snapping changes nothing and both
//   edge values are exact, so centres exactly on an edge are decided by the
//   fill rule alone.
// - Fill rule: both give a centre exactly on an edge to the triangle whose
//   left or bottom edge it is (window coordinates, y up).
// - Clipping: llvmpipe draws past the window's edges and cuts the pixels
//   away, the rasteriser cuts the triangle at x = +-w and y = +-w and makes
//   corners off the grid; so the scenes' vertices stay inside the window,
//   clipping has hand-worked cases in sw_raster_test.cpp, and the clipping
//   scenes below (x = +-w, y = +-w, the near and far planes) are compared
//   away from GL's edges only.
// - Depth: the rasteriser maps clip z from -w..0 to a depth of 1..0 (depth
//   = z / w * -1 here) and clamps; GL maps z / w from -1..1 to 0..1 and
//   clips. GL is given z = (2 depth - 1) w, so both see the same depths
//   inside 0..1; depths outside it (the clamp) are hand-worked cases.
// - Rounding: the rasteriser stores trunc(c * 255 + 0.5), GL its own
//   conversion: within 1. GL blends the colour as the buffer would store
//   it, in 8 bits, the rasteriser the colour as the combiner left it; so
//   the blended triangles are flat in colours of whole 1/255 steps. The
//   alpha test compares the rounded 8-bit alpha with the reference, GL the
//   float: alphas here keep away from the reference, or sit on it.
// - Textures: OpenGL's rows grow with t, the PICA's layout rows downwards,
//   so GL is given the texture upside down. llvmpipe filters with weights
//   of a few bits and rounds the filtered texel before it multiplies by the
//   colour; the texture's neighbours differ little and the weights of the
//   flat quads are multiples of 1/8, so the two still agree within 1. What
//   GL has no counterpart for is worked out by hand in sw_tex_test.cpp: the
//   wrap modes 2 and 4 to 7 that repeat, the border colour's register
//   order, textures outside VRAM and FCRAM, and the magnification filter
//   deciding for every size (here no mipmaps are made and both of GL's
//   filters are set alike).
#include <gtest/gtest.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/osmesa.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/pica/pool.h"
#include "platform/system.h"
#include "sw_test_support.h"
#include "sw_textured_scene.h"

using namespace sw_test;

namespace {

class Environment : public testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(gpu_pool_start(4), 4);
        // llvmpipe's own threads are not wanted here.
        plat::env_set("LP_NUM_THREADS", "0");
        context = OSMesaCreateContextExt(OSMESA_RGBA, 24, 8, 0, nullptr);
        ASSERT_NE(context, nullptr) << "OSMesa gives no context";
        ASSERT_TRUE(OSMesaMakeCurrent(context, gl_pixels, GL_UNSIGNED_BYTE, size, size));
    }
    void TearDown() override { OSMesaDestroyContext(context); }
    OSMesaContext context = nullptr;
    // Bytes R, G, B, A; row 0 is the bottom (window y 0).
    static inline u8 gl_pixels[size * size * 4];
};
Environment* const env = static_cast<Environment*>(testing::AddGlobalTestEnvironment(new Environment));

// A vertex in window coordinates (y up) with its depth (0..1), clip w and
// colour.
struct V {
    f32 x, y, d, w;
    f32 rgba[4];
};

struct Tri {
    V v[3];
};

// The fixed-function state of a scene, as PICA values; the GL side maps
// them over.
struct State {
    u32 cull = 0;
    bool depth_test = false, depth_write = false;
    u32 depth_func = 1;
    bool blend = false;
    u32 colour_eq = 0, alpha_eq = 0, src = 1, dst = 0, src_alpha = 1, dst_alpha = 0;
    u32 constant = 0;  // 0xAABBGGRR
    bool scissor = false;
    u32 sx1 = 0, sy1 = 0, sx2 = 0, sy2 = 0;  // inclusive
    bool alpha_test = false;
    u32 alpha_func = 1, alpha_ref = 0;
    bool stencil = false;
    u32 stencil_func = 1, stencil_ref = 0, stencil_mask = 0xFF, stencil_write = 0xFF;
    u32 stencil_fail = 0, depth_fail = 0, depth_pass = 0;
    u32 logic = 3;  // copy
    u32 write_mask = 0xF;
};

struct Pass {
    State state;
    std::vector<Tri> tris;
};

struct Scene {
    const char* name;
    std::vector<Pass> passes;
    u32 clear_rgba = 0;      // 0xRRGGBBAA
    f32 clear_depth = 1.0f;  // GL's; the D24S8 buffer starts with the same depth
    u32 clear_stencil = 0;
};

void PrintTo(const Scene& s, std::ostream* out) {
    *out << s.name;
}

// ---- The rasteriser

void set_state(PicaRegs* r, const State& s) {
    plain_regs(r);
    u32* g = r->reg;
    g[0x040] = s.cull;
    g[pica_reg_depth_colour_mask] =
        (s.depth_test ? 1 : 0) | s.depth_func << 4 | s.write_mask << 8 | (s.depth_write ? 1u << 12 : 0);
    g[0x100] = s.blend ? 1 << 8 : 0;
    g[0x101] = s.colour_eq | s.alpha_eq << 8 | s.src << 16 | s.dst << 20 | s.src_alpha << 24 | s.dst_alpha << 28;
    g[0x102] = s.logic;
    g[0x103] = s.constant;
    if (s.scissor) {
        g[0x065] = 1;
        g[0x066] = s.sx1 | s.sy1 << 16;
        g[0x067] = s.sx2 | s.sy2 << 16;
    }
    g[0x104] = (s.alpha_test ? 1 : 0) | s.alpha_func << 4 | s.alpha_ref << 8;
    g[pica_reg_stencil_test] =
        (s.stencil ? 1 : 0) | s.stencil_func << 4 | s.stencil_write << 8 | s.stencil_ref << 16 | s.stencil_mask << 24;
    g[pica_reg_stencil_op] = s.stencil_fail | s.depth_fail << 4 | s.depth_pass << 8;
}

PicaVertex pica_vertex(const V& v) {
    return at(v.x, v.y, v.d, v.rgba[0], v.rgba[1], v.rgba[2], v.rgba[3], v.w);
}

// The colour buffer as R, G, B, A words (R lowest), row 0 the bottom, and
// the stencil bytes likewise.
void draw_pica(const Scene& scene, std::vector<u32>* colour, std::vector<u8>* stencil) {
    const u32 c = scene.clear_rgba;
    clear(c, sw_depth_to_bits(sw_depth_d24s8, scene.clear_depth) | scene.clear_stencil << 24);
    for (const Pass& pass : scene.passes) {
        set_state(&pica_regs, pass.state);
        std::vector<PicaVertex> v;
        for (const Tri& t : pass.tris)
            for (const V& p : t.v) v.push_back(pica_vertex(p));
        draw_list(pica_regs, v);
    }
    colour->assign(size * size, 0);
    stencil->assign(size * size, 0);
    for (u32 y = 0; y < size; y++)
        for (u32 x = 0; x < size; x++) {
            (*colour)[y * size + x] = rgba_at(x, y);
            (*stencil)[y * size + x] = u8(depth_at(x, y) >> 24);
        }
}

// ---- OpenGL

const GLenum gl_funcs[8] = {GL_NEVER, GL_ALWAYS, GL_EQUAL, GL_NOTEQUAL, GL_LESS, GL_LEQUAL, GL_GREATER, GL_GEQUAL};
const GLenum gl_factors[16] = {GL_ZERO,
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
                               GL_SRC_ALPHA_SATURATE,
                               GL_ONE};
const GLenum gl_equations[5] = {GL_FUNC_ADD, GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT, GL_MIN, GL_MAX};
const GLenum gl_stencil_ops[8] = {GL_KEEP, GL_ZERO,   GL_REPLACE,   GL_INCR,
                                  GL_DECR, GL_INVERT, GL_INCR_WRAP, GL_DECR_WRAP};

void gl_state(const State& s) {
    auto enable = [](GLenum cap, bool on) { on ? glEnable(cap) : glDisable(cap); };
    // Mode 1 drops counter-clockwise triangles (area above 0), mode 2
    // clockwise ones.
    enable(GL_CULL_FACE, s.cull == 1 || s.cull == 2);
    glFrontFace(GL_CCW);
    glCullFace(s.cull == 1 ? GL_FRONT : GL_BACK);
    enable(GL_DEPTH_TEST, true);  // the depth buffer is only written with the test on
    glDepthFunc(s.depth_test ? gl_funcs[s.depth_func] : GL_ALWAYS);
    glDepthMask(s.depth_write ? GL_TRUE : GL_FALSE);
    enable(GL_BLEND, s.blend);
    glBlendEquationSeparate(gl_equations[s.colour_eq], gl_equations[s.alpha_eq]);
    glBlendFuncSeparate(gl_factors[s.src], gl_factors[s.dst], gl_factors[s.src_alpha], gl_factors[s.dst_alpha]);
    glBlendColor(f32(s.constant & 0xFF) / 255, f32(s.constant >> 8 & 0xFF) / 255, f32(s.constant >> 16 & 0xFF) / 255,
                 f32(s.constant >> 24) / 255);
    enable(GL_SCISSOR_TEST, s.scissor);
    glScissor(GLint(s.sx1), GLint(s.sy1), GLsizei(s.sx2 - s.sx1 + 1), GLsizei(s.sy2 - s.sy1 + 1));
    enable(GL_ALPHA_TEST, s.alpha_test);
    glAlphaFunc(gl_funcs[s.alpha_func], f32(s.alpha_ref) / 255);
    enable(GL_STENCIL_TEST, s.stencil);
    glStencilFunc(gl_funcs[s.stencil_func], GLint(s.stencil_ref), s.stencil_mask);
    glStencilOp(gl_stencil_ops[s.stencil_fail], gl_stencil_ops[s.depth_fail], gl_stencil_ops[s.depth_pass]);
    glStencilMask(s.stencil_write);
    enable(GL_COLOR_LOGIC_OP, !s.blend && s.logic != 3);
    glLogicOp(s.logic == 0 ? GL_CLEAR : s.logic == 6 ? GL_NOOP : GL_COPY);
    glColorMask(s.write_mask & 1, s.write_mask >> 1 & 1, s.write_mask >> 2 & 1, s.write_mask >> 3 & 1);
}

void draw_gl(const Scene& scene, std::vector<u32>* colour, std::vector<u8>* stencil) {
    glViewport(0, 0, size, size);
    glDepthRange(0, 1);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glShadeModel(GL_SMOOTH);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(1, 1, 1, 1);
    glDepthMask(GL_TRUE);
    glStencilMask(0xFF);
    const u32 c = scene.clear_rgba;
    glClearColor(f32(c >> 24) / 255, f32(c >> 16 & 0xFF) / 255, f32(c >> 8 & 0xFF) / 255, f32(c & 0xFF) / 255);
    glClearDepth(scene.clear_depth);
    glClearStencil(GLint(scene.clear_stencil));
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    for (const Pass& pass : scene.passes) {
        gl_state(pass.state);
        glBegin(GL_TRIANGLES);
        for (const Tri& t : pass.tris)
            for (const V& v : t.v) {
                glColor4f(v.rgba[0], v.rgba[1], v.rgba[2], v.rgba[3]);
                glVertex4f((v.x / (size / 2.0f) - 1) * v.w, (v.y / (size / 2.0f) - 1) * v.w, (2 * v.d - 1) * v.w, v.w);
            }
        glEnd();
    }
    glFinish();
    colour->assign(size * size, 0);
    for (u32 i = 0; i < size * size; i++) std::memcpy(&(*colour)[i], &Environment::gl_pixels[4 * i], 4);
    stencil->assign(size * size, 0);
    glReadPixels(0, 0, size, size, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, stencil->data());
}

// Where the pictures differ by more than 1 in a channel: the first pixel,
// how many, and the box around them.
std::string compare(const std::vector<u32>& pica, const std::vector<u32>& gl) {
    int count = 0, x0 = size, y0 = size, x1 = -1, y1 = -1;
    std::string first;
    for (u32 y = 0; y < size; y++)
        for (u32 x = 0; x < size; x++) {
            const u32 a = pica[y * size + x], b = gl[y * size + x];
            bool same = true;
            for (int c = 0; c < 4; c++) {
                const int d = int(a >> (8 * c) & 0xFF) - int(b >> (8 * c) & 0xFF);
                same &= d >= -1 && d <= 1;
            }
            if (same) continue;
            if (count++ == 0) {
                char line[128];
                std::snprintf(line, sizeof line, "first at (%u, %u): %08x here, %08x from GL (A B G R)", x, y, a, b);
                first = line;
            }
            x0 = std::min(x0, int(x));
            y0 = std::min(y0, int(y));
            x1 = std::max(x1, int(x));
            y1 = std::max(y1, int(y));
        }
    if (!count) return "";
    char line[128];
    std::snprintf(line, sizeof line, "; %d pixels differ, x %d-%d, y %d-%d", count, x0, x1, y0, y1);
    return first + line;
}

// ---- Scenes

V v(f32 x, f32 y, f32 d, u32 rgba, f32 w = 1) {
    return {x,
            y,
            d,
            w,
            {f32(rgba >> 24) / 255, f32(rgba >> 16 & 0xFF) / 255, f32(rgba >> 8 & 0xFF) / 255, f32(rgba & 0xFF) / 255}};
}

Tri flat(f32 x0, f32 y0, f32 x1, f32 y1, f32 x2, f32 y2, u32 rgba, f32 d = 0.5f) {
    return {{v(x0, y0, d, rgba), v(x1, y1, d, rgba), v(x2, y2, d, rgba)}};
}

std::vector<Tri> quad(f32 x0, f32 y0, f32 x1, f32 y1, u32 rgba, f32 d = 0.5f) {
    return {flat(x0, y0, x1, y0, x1, y1, rgba, d), flat(x0, y0, x1, y1, x0, y1, rgba, d)};
}

// Deterministic corners on the 1/16-pixel grid inside the window.
struct Grid {
    u32 seed;
    f32 next(f32 lo, f32 hi) {
        seed = seed * 1664525u + 1013904223u;
        const u32 steps = u32((hi - lo) * 16);
        return lo + f32((seed >> 8) % (steps + 1)) / 16;
    }
};

std::vector<Tri> random_tris(u32 seed, int n, bool gouraud, bool vary_depth) {
    Grid g{seed};
    std::vector<Tri> out;
    for (int i = 0; i < n; i++) {
        Tri t;
        const f32 d = vary_depth ? g.next(0.0625f, 0.9375f) : 0.5f;
        u32 colour = 0x000000FF | u32(g.next(0, 15.9f) * 16) << 24 | u32(g.next(0, 15.9f) * 16) << 16 |
                     u32(g.next(0, 15.9f) * 16) << 8;
        for (V& p : t.v) {
            if (gouraud)
                colour = 0x000000FF | u32(g.next(0, 15.9f) * 16) << 24 | u32(g.next(0, 15.9f) * 16) << 16 |
                         u32(g.next(0, 15.9f) * 16) << 8;
            p = v(g.next(0, 64), g.next(0, 64), vary_depth ? g.next(0.0625f, 0.9375f) : d, colour);
        }
        out.push_back(t);
    }
    return out;
}

// A grid of flat quads, cells x cells over the window, each in a colour of
// whole 1/255 steps: every pixel is drawn once.
std::vector<Tri> grid(u32 seed, int cells) {
    Grid g{seed};
    std::vector<Tri> out;
    const f32 step = f32(size) / f32(cells);
    for (int j = 0; j < cells; j++)
        for (int i = 0; i < cells; i++) {
            const u32 colour = u32(g.next(0, 15.9f) * 16) << 24 | u32(g.next(0, 15.9f) * 16) << 16 |
                               u32(g.next(0, 15.9f) * 16) << 8 | u32(g.next(2, 15.9f) * 16);
            for (const Tri& t : quad(step * f32(i), step * f32(j), step * f32(i + 1), step * f32(j + 1), colour))
                out.push_back(t);
        }
    return out;
}

std::vector<Tri> operator+(std::vector<Tri> a, const std::vector<Tri>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<Scene>& scenes() {
    static const std::vector<Scene> all = [] {
        std::vector<Scene> s;
        // Coverage and colour of many triangles, flat and Gouraud.
        s.push_back({"flat", {{State{}, random_tris(1, 40, false, false)}}});
        s.push_back({"gouraud", {{State{}, random_tris(2, 40, true, false)}}});
        // Perspective: w of 1, 2 and 4 at the corners.
        {
            Tri t = {{v(2, 3, 0.5f, 0xFF0000FF, 1), v(61, 8, 0.5f, 0x00FF00FF, 4), v(20, 60, 0.5f, 0x0000FFFF, 2)}};
            s.push_back({"perspective", {{State{}, {t}}}});
        }
        // Edges shared on the grid, centres exactly on them: additive
        // quarters show a pixel drawn twice, a missed one stays black.
        {
            State add;
            add.blend = true;
            add.src = add.dst = add.src_alpha = add.dst_alpha = 1;
            std::vector<Tri> fan;
            const f32 ring[7][2] = {{50.5f, 32},    {41.5f, 50.5f}, {22.5f, 50.5f}, {13.5f, 32},
                                    {22.5f, 13.5f}, {41.5f, 13.5f}, {50.5f, 32}};
            for (int k = 0; k < 6; k++)
                fan.push_back({{v(32.5f, 32.5f, 0.5f, 0x40404040), v(ring[k][0], ring[k][1], 0.5f, 0x40404040),
                                v(ring[k + 1][0], ring[k + 1][1], 0.5f, 0x40404040)}});
            s.push_back({"shared_edges", {{add, quad(2.5f, 2.5f, 12.5f, 60.5f, 0x40404040) + fan}}});
        }
        s.push_back({"degenerate",
                     {{State{},
                       {flat(2, 2, 30, 30, 60, 60, 0xFF0000FF), flat(5, 40, 5, 40, 50, 45, 0x00FF00FF),
                        flat(9, 9, 9, 9, 9, 9, 0x0000FFFF)}}}});
        for (u32 mode = 0; mode < 4; mode++) {
            State st;
            st.cull = mode;
            static const char* names[4] = {"cull_0", "cull_1", "cull_2", "cull_3"};
            s.push_back(
                {names[mode], {{st, {flat(2, 2, 30, 2, 2, 30, 0xFF8000FF), flat(34, 2, 34, 30, 62, 2, 0x0080FFFF)}}}});
        }
        {
            State st;
            st.scissor = true;
            st.sx1 = 10, st.sy1 = 20, st.sx2 = 30, st.sy2 = 40;
            s.push_back({"scissor", {{st, random_tris(3, 10, true, false)}}});
        }
        // Depth test by function, over a first pass of random depths.
        for (u32 func = 0; func < 8; func++) {
            State write;
            write.depth_test = true;
            write.depth_write = true;
            write.depth_func = 1;
            State test = write;
            test.depth_func = func;
            test.depth_write = false;
            static const char* names[8] = {"depth_never", "depth_always", "depth_equal",   "depth_not_equal",
                                           "depth_less",  "depth_lequal", "depth_greater", "depth_gequal"};
            s.push_back(
                {names[func], {{write, random_tris(10, 12, true, true)}, {test, random_tris(11, 12, true, true)}}});
        }
        {
            // Overlapping triangles with the test on and writes: the nearer wins.
            State st;
            st.depth_test = true;
            st.depth_write = true;
            st.depth_func = 4;
            s.push_back({"depth_overlap", {{st, random_tris(12, 30, true, true)}}});
        }
        // Blending, each pixel once over a first layer of flat colours:
        // each equation, then factor pairs against a constant.
        for (u32 eq = 0; eq < 5; eq++) {
            State st;
            st.blend = true;
            st.colour_eq = st.alpha_eq = eq;
            st.src = st.src_alpha = 6;
            st.dst = st.dst_alpha = 7;
            static const char* names[5] = {"blend_add", "blend_subtract", "blend_reverse", "blend_min", "blend_max"};
            s.push_back({names[eq], {{State{}, grid(20 + eq, 4)}, {st, grid(25 + eq, 8)}}});
        }
        for (u32 f = 0; f < 15; f++) {
            State st;
            st.blend = true;
            st.src = st.src_alpha = f;
            st.dst = st.dst_alpha = 14 - f;
            st.constant = 0x9030C060;
            static char names[15][24];
            std::snprintf(names[f], sizeof names[f], "blend_factors_%u_%u", f, 14 - f);
            s.push_back({names[f], {{State{}, grid(30 + f, 4)}, {st, grid(45 + f, 8)}}});
        }
        // Alpha test, alphas away from the reference.
        for (u32 func = 0; func < 8; func++) {
            State st;
            st.alpha_test = true;
            st.alpha_func = func;
            st.alpha_ref = 128;
            static const char* names[8] = {"alpha_never", "alpha_always", "alpha_equal",   "alpha_not_equal",
                                           "alpha_less",  "alpha_lequal", "alpha_greater", "alpha_gequal"};
            std::vector<Tri> tris = quad(0, 0, 32, 64, 0xFFFFFF40) + quad(32, 0, 64, 64, 0xFFFFFFC0) +
                                    quad(16, 16, 48, 48, 0x80FF8080);  // 128 exactly: equal passes
            s.push_back({names[func], {{st, tris}}});
        }
        // Stencil: mark, then test with every function and operation.
        for (u32 op = 0; op < 8; op++) {
            State mark;
            mark.stencil = true;
            mark.stencil_func = 1;
            mark.stencil_ref = 0x81;
            mark.depth_pass = 2;
            mark.write_mask = 0;
            State test;
            test.stencil = true;
            test.stencil_func = op;  // the functions in turn
            test.stencil_ref = 0x81;
            test.stencil_mask = 0xF3;
            test.stencil_write = 0x7E;
            test.stencil_fail = op;
            test.depth_pass = (op + 3) % 8;
            test.depth_test = true;
            test.depth_func = 4;
            test.depth_fail = (op + 5) % 8;
            static const char* names[8] = {"stencil_0", "stencil_1", "stencil_2", "stencil_3",
                                           "stencil_4", "stencil_5", "stencil_6", "stencil_7"};
            s.push_back({names[op],
                         {{mark, random_tris(40 + op, 6, false, false)}, {test, random_tris(50 + op, 20, true, true)}},
                         0,
                         0.5f,
                         0x0F});
        }
        // Logic ops with write masks.
        for (u32 op : {0u, 3u, 6u})
            for (u32 mask : {0xFu, 0x5u, 0xAu}) {
                State st;
                st.logic = op;
                st.write_mask = mask;
                static char names[16][24];
                static int n = 0;
                std::snprintf(names[n], sizeof names[n], "logic_%u_mask_%x", op, mask);
                s.push_back({names[n++], {{st, random_tris(60 + op + mask, 10, true, false)}}, 0x336699CC});
            }
        return s;
    }();
    return all;
}

class SwOsMesa : public SwTest, public testing::WithParamInterface<Scene> {};

TEST_P(SwOsMesa, MatchesOpenGl) {
    const Scene& scene = GetParam();
    std::vector<u32> pica, gl;
    std::vector<u8> pica_stencil, gl_stencil;
    draw_pica(scene, &pica, &pica_stencil);
    draw_gl(scene, &gl, &gl_stencil);
    EXPECT_EQ(compare(pica, gl), "") << scene.name;
    int stencil_diffs = 0;
    for (u32 i = 0; i < size * size; i++) stencil_diffs += pica_stencil[i] != gl_stencil[i];
    EXPECT_EQ(stencil_diffs, 0) << scene.name << ": stencil bytes differ";
    // Something was drawn or marked at all, unless the scene draws nothing
    // on purpose.
    const std::string name = scene.name;
    if (name != "degenerate" && name != "depth_never" && name != "alpha_never" && name.rfind("logic_6", 0) != 0) {
        int drawn = 0;
        for (u32 i = 0; i < size * size; i++) drawn += pica[i] != pica[0] || pica_stencil[i] != scene.clear_stencil;
        EXPECT_GT(drawn, 0) << scene.name << " draws nothing to compare";
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, SwOsMesa, testing::ValuesIn(scenes()),
                         [](const testing::TestParamInfo<Scene>& info) { return std::string(info.param.name); });

// ---- Clipping

// Triangles that cross x = +-w, y = +-w and the near and far planes, with a
// colour at each corner and w apart (perspective): the clipped corners lie
// off the grid, where llvmpipe snaps and the rasteriser does not, so the two
// are compared only away from GL's edges: every pixel whose 3x3 neighbours
// GL covers (or leaves) alike must agree, colours within 2 of 255. A wrong
// intersection point moves an edge or a colour by more than that.
struct ClipScene {
    const char* name;
    std::vector<Tri> tris;
};

V cv(f32 x, f32 y, f32 d, u32 rgba, f32 w) {
    return v(x, y, d, rgba, w);
}

const std::vector<ClipScene>& clip_scenes() {
    static const std::vector<ClipScene> all = {
        {"x_beyond_plus_w",
         {{{cv(8, 8, 0.5f, 0xFF0000FF, 1), cv(150, 24, 0.5f, 0x00FF00FF, 2), cv(20, 56, 0.5f, 0x0000FFFF, 1)}}}},
        {"x_beyond_minus_w",
         {{{cv(-90, 20, 0.5f, 0xFF0000FF, 2), cv(56, 6, 0.5f, 0x00FF00FF, 1), cv(44, 60, 0.5f, 0x0000FFFF, 1)}}}},
        {"y_beyond_both",
         {{{cv(20, -40, 0.5f, 0xFFFF00FF, 1), cv(48, 120, 0.5f, 0x00FFFFFF, 2), cv(6, 30, 0.5f, 0xFF00FFFF, 1)}}}},
        {"every_side",
         {{{cv(-100, -80, 0.5f, 0xFF0000FF, 1), cv(220, -40, 0.5f, 0x00FF00FF, 4), cv(30, 260, 0.5f, 0x0000FFFF, 2)}}}},
        {"near_plane",
         {{{cv(10, 10, -0.75f, 0xFF0000FF, 2), cv(56, 20, 0.5f, 0x00FF00FF, 1), cv(28, 58, 0.25f, 0x0000FFFF, 1)}}}},
        {"near_plane_two_behind",
         {{{cv(6, 8, -0.125f, 0xFF8000FF, 1), cv(58, 12, -0.25f, 0x00FF80FF, 4), cv(32, 60, 0.75f, 0x8000FFFF, 1)}}}},
        {"far_plane",
         {{{cv(8, 50, 1.75f, 0xFF0000FF, 1), cv(60, 40, 0.25f, 0x00FF00FF, 2), cv(20, 4, 0.5f, 0x0000FFFF, 1)}}}},
        {"near_and_sides",
         {{{cv(-60, 32, -1.0f, 0xFF0000FF, 1), cv(100, 10, 0.5f, 0x00FF00FF, 2), cv(40, 90, 0.75f, 0x0000FFFF, 1)}}}},
    };
    return all;
}

class SwOsMesaClip : public SwTest, public testing::WithParamInterface<ClipScene> {};

TEST_P(SwOsMesaClip, MatchesOpenGlAwayFromTheEdges) {
    const ClipScene& c = GetParam();
    Scene scene{c.name, {{State{}, c.tris}}, 0x000000FF};
    std::vector<u32> pica, gl;
    std::vector<u8> pica_stencil, gl_stencil;
    draw_pica(scene, &pica, &pica_stencil);
    draw_gl(scene, &gl, &gl_stencil);
    const u32 clear = gl[0];
    int compared = 0, inside = 0, differ = 0;
    std::string first;
    for (int y = 1; y + 1 < int(size); y++)
        for (int x = 1; x + 1 < int(size); x++) {
            const bool here = gl[u32(y) * size + u32(x)] != clear;
            bool alike = true;
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) alike &= (gl[u32(y + dy) * size + u32(x + dx)] != clear) == here;
            if (!alike) continue;
            compared++;
            inside += here;
            const u32 a = pica[u32(y) * size + u32(x)], b = gl[u32(y) * size + u32(x)];
            bool same = true;
            for (int ch = 0; ch < 4; ch++) {
                const int d = int(a >> (8 * ch) & 0xFF) - int(b >> (8 * ch) & 0xFF);
                same &= d >= -2 && d <= 2;
            }
            if (same) continue;
            if (differ++ == 0) {
                char line[128];
                std::snprintf(line, sizeof line, "first at (%d, %d): %08x here, %08x from GL (A B G R)", x, y, a, b);
                first = line;
            }
        }
    EXPECT_EQ(differ, 0) << c.name << ": " << first << "; " << differ << " of " << compared << " pixels differ";
    EXPECT_GT(inside, 200) << c.name << ": too little drawn to compare";
    // Only the triangle over every side covers the whole window.
    if (std::string(c.name) != "every_side") {
        EXPECT_GT(compared - inside, 100) << c.name << ": too little outside";
    }
}

INSTANTIATE_TEST_SUITE_P(Clipping, SwOsMesaClip, testing::ValuesIn(clip_scenes()),
                         [](const testing::TestParamInfo<ClipScene>& info) { return std::string(info.param.name); });

void PrintTo(const ClipScene& s, std::ostream* out) {
    *out << s.name;
}

// ---- Textured quads

const GLenum gl_wraps[4] = {GL_CLAMP_TO_EDGE, GL_CLAMP_TO_BORDER, GL_REPEAT, GL_MIRRORED_REPEAT};

GLenum gl_wrap_of(u32 mode) {
    return mode < 2 ? gl_wraps[mode] : mode == 3 ? GL_MIRRORED_REPEAT : GL_REPEAT;
}

// The textured quads drawn by OpenGL into the window: R, G, B, A words (R
// lowest), row 0 the bottom.
std::vector<u32> draw_gl_textured() {
    gl_state(State{});
    glViewport(0, 0, size, size);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    // GL's row r is the PICA's layout row side - 1 - r.
    std::vector<u32> upright(textured_side * textured_side);
    for (u32 r = 0; r < textured_side; r++)
        for (u32 x = 0; x < textured_side; x++)
            upright[r * textured_side + x] = textured_texel(x, textured_side - 1 - r);
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, textured_side, textured_side, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 upright.data());
    GLfloat border[4];
    for (int c = 0; c < 4; c++) border[c] = GLfloat(textured_border >> (8 * c) & 0xFF) / 255;
    glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glEnable(GL_TEXTURE_2D);
    for (const TexturedQuad& q : textured_quads()) {
        const GLint filter = q.param & 2 ? GL_LINEAR : GL_NEAREST;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GLint(gl_wrap_of(q.param >> 12 & 7)));
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GLint(gl_wrap_of(q.param >> 8 & 7)));
        glColor4f(channel(q.colour, 0), channel(q.colour, 1), channel(q.colour, 2), channel(q.colour, 3));
        glBegin(GL_TRIANGLES);
        for (const PicaVertex& v : textured_vertices(q)) {
            glTexCoord2f(v.tc0[0], v.tc0[1]);
            glVertex4f(v.pos[0], v.pos[1], 0, v.pos[3]);
        }
        glEnd();
    }
    glFinish();
    glDisable(GL_TEXTURE_2D);
    glDeleteTextures(1, &tex);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    std::vector<u32> out(size * size);
    for (u32 i = 0; i < size * size; i++) std::memcpy(&out[i], &Environment::gl_pixels[4 * i], 4);
    return out;
}

class SwOsMesaTextured : public SwTest {};

TEST_F(SwOsMesaTextured, QuadsMatchOpenGl) {
    put_textured_texture();
    clear(0, sw_depth_to_bits(sw_depth_d24s8, 1.0f));
    for (const TexturedQuad& q : textured_quads()) {
        set_state(&pica_regs, State{});
        textured_regs(&pica_regs, q);
        ASSERT_EQ(draw_list(pica_regs, textured_vertices(q)), 2);
    }
    std::vector<u32> pica(size * size);
    for (u32 y = 0; y < size; y++)
        for (u32 x = 0; x < size; x++) pica[y * size + x] = rgba_at(x, y);
    const std::vector<u32> gl = draw_gl_textured();
    EXPECT_EQ(compare(pica, gl), "");
    // Every pixel was drawn, and the quads show more than a few colours (a
    // texture that was not sampled would give each quad its vertex colour).
    std::vector<u32> colours(pica);
    std::sort(colours.begin(), colours.end());
    const size_t distinct = size_t(std::unique(colours.begin(), colours.end()) - colours.begin());
    EXPECT_GT(distinct, 200u);
    EXPECT_EQ(std::count(pica.begin(), pica.end(), 0u), 0) << "pixels left undrawn";
}

}  // namespace
