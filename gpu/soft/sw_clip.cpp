#include "gpu/soft/sw_clip.h"

#include <cstdlib>
#include <cstring>

#include "gpu/soft/sw_raster.h"

const char* const sw_clip_plane_names[sw_clip_plane_count] = {"x<w", "x>-w", "y<w", "y>-w", "z<0", "z>-w", "w>0"};

SwClipStats sw_clip_stats;

namespace {

constexpr int floats = 22;  // a vertex
static_assert(sizeof(PicaVertex) == floats * sizeof(f32));
constexpr int sample_lines = 6;
constexpr int rejection_lines = 8;

struct Poly {
    f32 v[sw_clip_polygon_limit][floats];
    int n;
};

struct List {
    SwTriangle* tri = nullptr;
    u32 count = 0;
    u32 capacity = 0;
    bool refused = false;  // said once
};

// Module state of the draw in progress: only the thread running draws
// touches it (the rasteriser's workers read the list it switched away from).
List g_lists[2];
List* g_list = &g_lists[0];
SwViewport g_viewport{};
int g_sample_lines = 0;
int g_rejection_lines = 0;

// A vertex's distance from plane p; inside when it is at least 0.
inline f32 distance(int p, const f32* v) {
    const f32 x = v[0], y = v[1], z = v[2], w = v[3];
    switch (p) {
    case 0: return w - x;
    case 1: return w + x;
    case 2: return w - y;
    case 3: return w + y;
    case 4: return -z;
    case 5: return z + w;
    default: return w - 0.00001f;
    }
}

// Clips in against plane p into out: the number of vertices left.
int clip_plane(int p, const Poly& in, Poly& out) {
    out.n = 0;
    for (int i = 0; i < in.n; i++) {
        const f32* a = in.v[i];
        const f32* b = in.v[(i + 1) % in.n];
        const f32 da = distance(p, a), db = distance(p, b);
        const bool a_in = da >= 0, b_in = db >= 0;
        if (a_in) {
            if (out.n == sw_clip_polygon_limit) return -1;
            std::memcpy(out.v[out.n++], a, sizeof(f32) * floats);
        }
        if (a_in != b_in) {
            if (out.n == sw_clip_polygon_limit) return -1;
            const f32 t = da / (da - db);
            f32* o = out.v[out.n++];
            for (int k = 0; k < floats; k++) o[k] = a[k] + (b[k] - a[k]) * t;
        }
    }
    return out.n;
}

void set_up(f32* v) {
    const SwViewport& vp = g_viewport;
    const f32 q = 1 / v[3];
    const f32 x = v[0] * q, y = v[1] * q, z = v[2] * q;
    v[0] = (x + 1) * vp.sx + f32(vp.ox);
    v[1] = (y + 1) * vp.sy + f32(vp.oy);
    v[2] = z * vp.dz + vp.d0;
    v[3] = q;
    for (int k = 4; k < floats; k++) v[k] *= q;
}

// Room for one more triangle: false (said once a draw) when memory runs out.
bool make_room() {
    if (g_list->count < g_list->capacity) return true;
    const u32 capacity = g_list->capacity ? g_list->capacity * 2 : sw_triangle_list_start;
    void* grown = capacity > g_list->capacity ? std::realloc(g_list->tri, u64(capacity) * sizeof(SwTriangle)) : nullptr;
    if (!grown) {
        if (!g_list->refused)
            sw_printf("sw: no memory for %u triangles; the rest of this draw is not drawn.\n", capacity);
        g_list->refused = true;
        return false;
    }
    g_list->tri = static_cast<SwTriangle*>(grown);
    g_list->capacity = capacity;
    return true;
}

inline const f32* pos(const PicaVertex& v) {
    return v.pos;
}

}  // namespace

SwViewport sw_viewport_from_regs(const PicaRegs& regs) {
    SwViewport vp;
    vp.sx = pica_f24_to_f32(regs.reg[pica_reg_viewport_half_w]);
    vp.sy = pica_f24_to_f32(regs.reg[pica_reg_viewport_half_h]);
    vp.dz = pica_f24_to_f32(regs.reg[0x04D]);
    vp.d0 = pica_f24_to_f32(regs.reg[0x04E]);
    const u32 offset = regs.reg[0x068];
    // Ten-bit fields, sign-extended.
    vp.ox = i32(offset << 22) >> 22;
    vp.oy = i32((offset >> 16) << 22) >> 22;
    return vp;
}

void sw_clip_begin(const SwViewport& viewport) {
    g_viewport = viewport;
    g_list->count = 0;
    g_list->refused = false;
}

void sw_clip_switch_list() {
    g_list = g_list == &g_lists[0] ? &g_lists[1] : &g_lists[0];
}

void sw_clip_viewport(const SwViewport& viewport) {
    g_viewport = viewport;
}

u32 sw_clip_triangle(const PicaVertex& v0, const PicaVertex& v1, const PicaVertex& v2) {
    if (pica_sw_sample() && g_sample_lines < sample_lines) {
        g_sample_lines++;
        const f32 *a = pos(v0), *b = pos(v1);
        sw_printf("sw: pos (%g %g %g %g) (%g %g %g %g)\n", a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]);
    }
    // Most triangles lie wholly inside: they stay as they are.
    const PicaVertex* in[3] = {&v0, &v1, &v2};
    bool inside = true;
    for (const PicaVertex* v : in)
        for (int p = 0; p < sw_clip_plane_count && inside; p++) inside = distance(p, v->pos) >= 0;
    if (inside) {
        sw_clip_stats.offered.fetch_add(1, std::memory_order_relaxed);
        sw_clip_stats.produced.fetch_add(1, std::memory_order_relaxed);
        if (!make_room()) return g_list->count;
        SwTriangle& t = g_list->tri[g_list->count++];
        for (int k = 0; k < 3; k++) {
            f32 v[floats];
            std::memcpy(v, in[k], sizeof v);
            set_up(v);
            std::memcpy(&t.v[k], v, sizeof v);
        }
        return g_list->count;
    }
    // The two polygons are used in turn.
    Poly polys[2];
    std::memcpy(polys[0].v[0], &v0, sizeof v0);
    std::memcpy(polys[0].v[1], &v1, sizeof v1);
    std::memcpy(polys[0].v[2], &v2, sizeof v2);
    polys[0].n = 3;
    int cur = 0;
    for (int p = 0; p < sw_clip_plane_count; p++) {
        const int left = clip_plane(p, polys[cur], polys[cur ^ 1]);
        cur ^= 1;
        if (left == 0) {
            sw_clip_stats.rejected[p].fetch_add(1, std::memory_order_relaxed);
            if (pica_sw_sample() && g_rejection_lines < rejection_lines) {
                g_rejection_lines++;
                const f32 *a = pos(v0), *b = pos(v1);
                sw_printf("sw: rejected p%d (%g %g %g %g) (%g %g %g %g)\n", p, a[0], a[1], a[2], a[3], b[0], b[1], b[2],
                          b[3]);
            }
            sw_clip_stats.offered.fetch_add(1, std::memory_order_relaxed);
            return g_list->count;
        }
        // Only a polygon of wildly mixed signs (NaN or near-degenerate
        // numbers) could cross a plane more than twice; it is dropped
        // rather than overrun the buffers.
        if (left < 0) {
            sw_clip_stats.offered.fetch_add(1, std::memory_order_relaxed);
            return g_list->count;
        }
    }
    sw_clip_stats.offered.fetch_add(1, std::memory_order_relaxed);
    Poly& poly = polys[cur];
    if (poly.n < 3) return g_list->count;
    sw_clip_stats.produced.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < poly.n; i++) set_up(poly.v[i]);
    for (int k = 1; k + 1 < poly.n; k++) {
        if (!make_room()) break;
        SwTriangle& t = g_list->tri[g_list->count++];
        std::memcpy(&t.v[0], poly.v[0], sizeof(PicaVertex));
        std::memcpy(&t.v[1], poly.v[k], sizeof(PicaVertex));
        std::memcpy(&t.v[2], poly.v[k + 1], sizeof(PicaVertex));
    }
    return g_list->count;
}

const SwTriangle* sw_triangles() {
    return g_list->tri;
}

u32 sw_triangle_count() {
    return g_list->count;
}

u32 sw_triangle_capacity() {
    return g_list->capacity;
}

void sw_clip_test_reset() {
    g_sample_lines = 0;
    g_rejection_lines = 0;
}
