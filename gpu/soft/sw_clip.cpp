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
    SwCorners* corners = nullptr;  // as many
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
bool g_streaming = false;

// Adds one to a counter. Only the thread running draws writes them, so a
// plain load and store do: a locked add would wait for every store before
// it to reach the caches, the list's streamed ones too.
inline void bump(std::atomic<u64>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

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
    // The corners first: a list whose corners have more room than its
    // triangles is whole.
    void* corners =
        capacity > g_list->capacity ? std::realloc(g_list->corners, u64(capacity) * sizeof(SwCorners)) : nullptr;
    if (corners) g_list->corners = static_cast<SwCorners*>(corners);
    void* grown = corners ? std::realloc(g_list->tri, u64(capacity) * sizeof(SwTriangle)) : nullptr;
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

// A set-up vertex into the list, past the caches when streaming.
inline void put_vertex(PicaVertex* to, const f32* v) {
#if defined(__x86_64__)
    if (g_streaming) {
        static_assert(floats % 2 == 0 && alignof(SwTriangle) % 4 == 0 && sizeof(PicaVertex) % 8 == 0);
        long long words[floats / 2];
        std::memcpy(words, v, sizeof words);
        long long* out = reinterpret_cast<long long*>(to);
        for (int i = 0; i < floats / 2; i++) __builtin_ia32_movnti64(out + i, words[i]);
        return;
    }
#endif
    std::memcpy(to, v, sizeof(PicaVertex));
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

void sw_clip_set_streaming(bool on) {
    g_streaming = on;
}

void sw_clip_publish() {
#if defined(__x86_64__)
    if (g_streaming) __builtin_ia32_sfence();
#endif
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
        bump(sw_clip_stats.offered);
        bump(sw_clip_stats.produced);
        if (!make_room()) return g_list->count;
        SwCorners& c = g_list->corners[g_list->count];
        SwTriangle& t = g_list->tri[g_list->count++];
        for (int k = 0; k < 3; k++) {
            f32 v[floats];
            std::memcpy(v, in[k], sizeof v);
            set_up(v);
            put_vertex(&t.v[k], v);
            c.x[k] = v[0];
            c.y[k] = v[1];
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
            bump(sw_clip_stats.rejected[p]);
            if (pica_sw_sample() && g_rejection_lines < rejection_lines) {
                g_rejection_lines++;
                const f32 *a = pos(v0), *b = pos(v1);
                sw_printf("sw: rejected p%d (%g %g %g %g) (%g %g %g %g)\n", p, a[0], a[1], a[2], a[3], b[0], b[1], b[2],
                          b[3]);
            }
            bump(sw_clip_stats.offered);
            return g_list->count;
        }
        // Only a polygon of wildly mixed signs (NaN or near-degenerate
        // numbers) could cross a plane more than twice; it is dropped
        // rather than overrun the buffers.
        if (left < 0) {
            bump(sw_clip_stats.offered);
            return g_list->count;
        }
    }
    bump(sw_clip_stats.offered);
    Poly& poly = polys[cur];
    if (poly.n < 3) return g_list->count;
    bump(sw_clip_stats.produced);
    for (int i = 0; i < poly.n; i++) set_up(poly.v[i]);
    for (int k = 1; k + 1 < poly.n; k++) {
        if (!make_room()) break;
        SwCorners& c = g_list->corners[g_list->count];
        SwTriangle& t = g_list->tri[g_list->count++];
        const f32* corner[3] = {poly.v[0], poly.v[k], poly.v[k + 1]};
        for (int j = 0; j < 3; j++) {
            std::memcpy(&t.v[j], corner[j], sizeof(PicaVertex));
            c.x[j] = corner[j][0];
            c.y[j] = corner[j][1];
        }
    }
    return g_list->count;
}

const SwTriangle* sw_triangles() {
    return g_list->tri;
}

const SwCorners* sw_triangle_corners() {
    return g_list->corners;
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
