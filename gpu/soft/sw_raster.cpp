#include "gpu/soft/sw_raster.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "gpu/pica/pool.h"
#include "gpu/soft/sw_buffer.h"
#include "gpu/soft/sw_combiner.h"
#include "gpu/soft/sw_fragment.h"
#include "gpu/soft/sw_stage.h"

SwRasterStats sw_raster_stats;

void sw_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

namespace {

constexpr u32 reg_cull = 0x040;
constexpr u32 reg_scissor_mode = 0x065;
constexpr u32 reg_scissor_low = 0x066;
constexpr u32 reg_scissor_high = 0x067;
constexpr u32 reg_depth_linear = 0x06D;
constexpr u32 reg_lighting_on = 0x08F;
constexpr u32 reg_lighting_off = 0x1C6;
// Texture units 0-2 (bits 0-2) and the procedural unit 3 (bit 10).
constexpr u32 texture_unit_bits = 0x407;

// What sw_draw_begin decodes for a draw; the parts only read it.
struct Draw {
    bool drawable = false;
    SwTarget target{};
    SwFragmentOps ops{};
    SwTev tev{};
    bool linear_depth = false;  // else depth times w
    bool textures = false;      // a texture unit is on
    bool lighting = false;
    // Pixels that may be drawn at all (the buffer and the scissor),
    // inclusive.
    i32 x_lo = 0, y_lo = 0, x_hi = -1, y_hi = -1;
};

Draw g_draw;

// A bound as the hardware's conversion gives it: a value outside the 32-bit
// range (or NaN) is the most negative integer.
inline i32 bound(f32 v) {
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return INT_MIN;
    return i32(v);
}

inline f32 clamp01(f32 v) {
    return std::min(std::max(v, 0.0f), 1.0f);
}

// An edge from a to b. Its value at p, (ax - px)(by - py) - (ay - py)(bx -
// px), is the same two products in the other order for the edge from b to
// a, so the two triangles that share an edge see exactly opposite values
// and a centre on it goes to one of them only.
struct Edge {
    f32 ax, ay, bx, by;
    f32 sign;   // so that the inside is positive
    bool owns;  // centres exactly on the edge are inside
};

Edge make_edge(f32 ax, f32 ay, f32 bx, f32 by, f32 sign) {
    Edge e{ax, ay, bx, by, sign, false};
    // Walking the edge with the inside on the left (counter-clockwise, y
    // up): a bottom edge runs to the right, a left edge downwards.
    const f32 dx = (bx - ax) * sign, dy = (by - ay) * sign;
    e.owns = dy < 0 || (dy == 0 && dx > 0);
    return e;
}

// A triangle's attributes relative to vertex 0: each float of the fragment is
// base + b1 * d1 + b2 * d2 with b1 and b2 the perspective-correct weights of
// vertices 1 and 2. An attribute equal at the three corners comes out
// exactly, so a flat colour or depth is not nudged across a rounding step.
struct Planes {
    static constexpr int count = 18;  // the floats after the position
    f32 base[count], d1[count], d2[count];
};

// Floats [first, first + n) of the attributes, unscaled from the set-up
// vertices' a * q.
void make_planes(Planes* p, const PicaVertex& v0, const PicaVertex& v1, const PicaVertex& v2, int first, int n) {
    f32 a[22], b[22], c[22];
    std::memcpy(a, &v0, sizeof a);
    std::memcpy(b, &v1, sizeof b);
    std::memcpy(c, &v2, sizeof c);
    for (int i = first; i < first + n; i++) {
        const f32 a0 = a[4 + i] / a[3], a1 = b[4 + i] / b[3], a2 = c[4 + i] / c[3];
        p->base[i] = a0;
        p->d1[i] = a1 - a0;
        p->d2[i] = a2 - a0;
    }
}

inline void attributes(f32* out, const Planes& p, int first, int n, f32 b1, f32 b2) {
    for (int i = first; i < first + n; i++) out[i - first] = p.base[i] + b1 * p.d1[i] + b2 * p.d2[i];
}

// Attribute float offsets (after the position) of PicaVertex's groups.
constexpr int attr_colour = 0, attr_tc0 = 4, attr_tc1 = 6, attr_tc2 = 8, attr_tc0_w = 10, attr_quat = 11,
              attr_view = 15;
static_assert(sizeof(PicaVertex) == 22 * sizeof(f32), "a vertex is 22 floats");
static_assert(offsetof(PicaVertex, view) == (4 + attr_view) * sizeof(f32), "attribute offsets");
static_assert(offsetof(PicaVertex, tc0_w) == (4 + attr_tc0_w) * sizeof(f32), "attribute offsets");

}  // namespace

bool sw_draw_begin(const PicaRegs& regs) {
    Draw& d = g_draw;
    d = Draw{};
    sw_clip_begin(sw_viewport_from_regs(regs));
    d.drawable = sw_target_from_regs(regs, &d.target);
    d.target.cull = regs.reg[reg_cull] & 3;
    if (!d.drawable) return false;
    sw_fragment_setup(regs, d.target, &d.ops);
    sw_tev_setup(regs, &d.tev);
    d.linear_depth = regs.reg[reg_depth_linear] & 1;
    d.textures = regs.reg[pica_reg_tex_enable] & texture_unit_bits;
    d.lighting = (regs.reg[reg_lighting_on] & 1) && !(regs.reg[reg_lighting_off] & 1);
    d.x_lo = 0;
    d.y_lo = 0;
    d.x_hi = i32(d.target.width) - 1;
    d.y_hi = i32(d.target.height) - 1;
    if (regs.reg[reg_scissor_mode] & 3) {
        // Every mode draws inside the rectangle, its corners inclusive.
        const u32 lo = regs.reg[reg_scissor_low], hi = regs.reg[reg_scissor_high];
        d.x_lo = i32(lo & 0x3FF);
        d.y_lo = i32((lo >> 16) & 0x3FF);
        d.x_hi = std::min(d.x_hi, i32(hi & 0x3FF));
        d.y_hi = std::min(d.y_hi, i32((hi >> 16) & 0x3FF));
    }
    return true;
}

void sw_raster_rows(const SwTriangle& tri, int part, int parts) {
    const Draw& d = g_draw;
    if (!d.drawable) return;
    const PicaVertex &v0 = tri.v[0], &v1 = tri.v[1], &v2 = tri.v[2];
    const f32 x0 = v0.pos[0], y0 = v0.pos[1], x1 = v1.pos[0], y1 = v1.pos[1], x2 = v2.pos[0], y2 = v2.pos[1];
    const f32 area = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
    if (area == 0 || std::isnan(area)) return;
    if (d.target.cull == 1 && area > 0) return;
    if (d.target.cull == 2 && area < 0) return;

    const i32 row_lo = std::max(bound(std::floor(std::min({y0, y1, y2}))), d.y_lo);
    const i32 row_hi = std::min(bound(std::ceil(std::max({y0, y1, y2}))), d.y_hi);
    const i32 col_lo = std::max(bound(std::floor(std::min({x0, x1, x2}))), d.x_lo);
    const i32 col_hi = std::min(bound(std::ceil(std::max({x0, x1, x2}))), d.x_hi);
    if (row_lo > row_hi || col_lo > col_hi) return;

    const f32 sign = area > 0 ? 1.0f : -1.0f;
    // Edge k is the one opposite vertex k: its value over the area is
    // vertex k's weight.
    const Edge edges[3] = {make_edge(x1, y1, x2, y2, sign), make_edge(x2, y2, x0, y0, sign),
                           make_edge(x0, y0, x1, y1, sign)};
    const f32 inv_area = 1 / std::fabs(area);
    const f32 q0 = v0.pos[3], q1 = v1.pos[3], q2 = v2.pos[3];
    const f32 dq1 = q1 - q0, dq2 = q2 - q0;
    const f32 z0 = v0.pos[2], dz1 = v1.pos[2] - z0, dz2 = v2.pos[2] - z0;
    Planes planes;
    make_planes(&planes, v0, v1, v2, attr_colour, 4);
    // The coordinates also reach the lighting (its bump mapping samples a
    // unit).
    const bool coordinates = d.textures || d.lighting;
    if (coordinates) make_planes(&planes, v0, v1, v2, attr_tc0, 7);
    if (d.lighting) make_planes(&planes, v0, v1, v2, attr_quat, 7);
    const SwTarget& t = d.target;
    const SwFragmentOps& ops = d.ops;
    SwFragmentCounts counts{};

    // The first band of rows at or after row_lo that this part owns.
    const i32 first_band = row_lo >> 3;
    i32 band = first_band + ((part - first_band % parts) % parts + parts) % parts;
    for (; band * 8 <= row_hi; band += parts) {
        const i32 y_end = std::min(band * 8 + 7, row_hi);
        for (i32 y = std::max(band * 8, row_lo); y <= y_end; y++) {
            const f32 py = f32(y) + 0.5f;
            f32 tay[3], tby[3];
            for (int k = 0; k < 3; k++) {
                tay[k] = edges[k].ay - py;
                tby[k] = edges[k].by - py;
            }
            for (i32 x = col_lo; x <= col_hi; x++) {
                const f32 px = f32(x) + 0.5f;
                f32 e[3];
                bool inside = true;
                for (int k = 0; k < 3; k++) {
                    const Edge& g = edges[k];
                    e[k] = ((g.ax - px) * tby[k] - tay[k] * (g.bx - px)) * g.sign;
                    inside &= e[k] > 0 || (e[k] == 0 && g.owns);
                }
                if (!inside) continue;
                counts.covered++;
                const f32 l1 = e[1] * inv_area, l2 = e[2] * inv_area;
                const f32 w = 1 / (q0 + l1 * dq1 + l2 * dq2);
                f32 z = z0 + l1 * dz1 + l2 * dz2;
                if (!d.linear_depth) z *= w;
                z = !(z > 0) ? 0 : z > 1 ? 1 : z;
                if (!sw_fragment_early_depth(ops, t, u32(x), u32(y), z, &counts)) continue;

                const f32 b1 = l1 * q1 * w, b2 = l2 * q2 * w;
                SwFragmentIn in;
                attributes(in.colour, planes, attr_colour, 4, b1, b2);
                for (int c = 0; c < 4; c++) in.colour[c] = clamp01(in.colour[c]);
                in.x = x;
                in.y = y;
                if (coordinates) {
                    attributes(in.tc0, planes, attr_tc0, 2, b1, b2);
                    attributes(in.tc1, planes, attr_tc1, 2, b1, b2);
                    attributes(in.tc2, planes, attr_tc2, 2, b1, b2);
                    attributes(&in.tc0_w, planes, attr_tc0_w, 1, b1, b2);
                }
                f32 tex[4][4];
                if (d.textures) {
                    sw_tex_sample_units(in, tex);
                } else {
                    for (int u = 0; u < 3; u++) {
                        tex[u][0] = tex[u][1] = tex[u][2] = 0;
                        tex[u][3] = 1;
                    }
                    tex[3][0] = tex[3][1] = tex[3][2] = tex[3][3] = 0;
                }
                f32 primary[4] = {0, 0, 0, 0}, secondary[4] = {0, 0, 0, 0};
                if (d.lighting) {
                    attributes(in.quat, planes, attr_quat, 4, b1, b2);
                    attributes(in.view, planes, attr_view, 3, b1, b2);
                    sw_light_fragment(in, primary, secondary);
                }
                f32 colour[4];
                sw_tev_combine(d.tev, in.colour, tex, primary, secondary, colour);
                sw_fragment_finish(ops, t, u32(x), u32(y), z, colour, &counts);
            }
        }
    }
    if (counts.covered) sw_raster_stats.covered.fetch_add(counts.covered, std::memory_order_relaxed);
    if (counts.zfail) sw_raster_stats.zfail.fetch_add(counts.zfail, std::memory_order_relaxed);
    if (counts.afail) sw_raster_stats.afail.fetch_add(counts.afail, std::memory_order_relaxed);
    if (counts.written) sw_raster_stats.written.fetch_add(counts.written, std::memory_order_relaxed);
}

void sw_raster_job(int part, int parts) {
    const SwTriangle* tri = sw_triangles();
    const u32 n = sw_triangle_count();
    for (u32 i = 0; i < n; i++) sw_raster_rows(tri[i], part, parts);
}

void sw_draw_end() {
    if (!g_draw.drawable || sw_triangle_count() == 0) return;
    gpu_pool_run(sw_raster_job);
}

int sw_draw(const PicaRegs& regs, const PicaVertex* shaded, const u32* index, u32 count, u32 topology) {
    if (!sw_draw_begin(regs)) return -1;
    auto v = [&](u32 i) -> const PicaVertex& { return shaded[index[i]]; };
    switch (topology & 3) {
    case sw_topology_strip:
        for (u32 i = 2; i < count; i++) {
            if (i & 1)
                sw_clip_triangle(v(i - 1), v(i - 2), v(i));
            else
                sw_clip_triangle(v(i - 2), v(i - 1), v(i));
        }
        break;
    case sw_topology_fan:
        for (u32 i = 2; i < count; i++) sw_clip_triangle(v(0), v(i - 1), v(i));
        break;
    default:
        for (u32 i = 2; i < count; i += 3) sw_clip_triangle(v(i - 2), v(i - 1), v(i));
        break;
    }
    sw_draw_end();
    return int(sw_triangle_count());
}
