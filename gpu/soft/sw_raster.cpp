#include "gpu/soft/sw_raster.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "gpu/pica/pica_state.h"
#include "gpu/pica/pool.h"
#include "gpu/soft/sw_buffer.h"
#include "gpu/soft/sw_combiner.h"
#include "gpu/soft/sw_fragment.h"
#include "gpu/soft/sw_light.h"
#include "gpu/soft/sw_tex.h"
#include "platform/system.h"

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

// A draw as it was handed over: everything its fragments read besides the
// triangles and guest memory. The parts only read it.
struct Draw {
    bool drawable = false;
    SwViewport viewport{};
    SwTarget target{};
    SwFragmentOps ops{};
    SwTev tev{};
    SwTevBatchFn combine = nullptr;  // tev's batch function, on the draw's lanes
    // ops' batch function into target, likewise.
    SwFragmentBatchFn finish = nullptr;
    SwTexUnits units{};
    SwLightSetup light{};
    bool linear_depth = false;  // else depth times w
    bool textures = false;      // a texture unit is on
    bool lighting = false;
    bool wide = false;  // the batches on 8-lane vectors
    // Pixels that may be drawn at all (the buffer and the scissor),
    // inclusive.
    i32 x_lo = 0, y_lo = 0, x_hi = -1, y_hi = -1;
    // Its triangles in the list, and the rows their boxes meet.
    u32 first = 0, end = 0;
    i32 row_lo = 0, row_hi = -1;
};

// A job's parts take bands of this many memory rows: a row of whole 8x8
// tiles, so that a triangle is cut into few bands (each pays the triangle's
// set-up, and ends with a part-filled batch). A target is at most 1024 rows
// high (register 0x11E bits 12-21, plus 1).
constexpr u32 band_rows = 8;
static_assert(band_rows == 8, "prefetch_band takes a band as one row of tiles");
constexpr u32 band_limit = 1024 / band_rows;

// A triangle's rows and columns within its draw's bounds, inclusive; empty
// (lo above hi) for a triangle that draws nothing: no area, culled, or
// outside. And the draw it belongs to.
struct Box {
    i16 y_lo, y_hi, x_lo, x_hi;
    u32 draw;
};
static_assert(sizeof(Box) == 12, "a box is its five words");

// Draws that wait, and what they share: one target, one of the clipper's
// two triangle lists, copies of the tables they use, and (once handed to
// the workers) the triangles of each band.
struct Queue {
    Draw draw[sw_queue_draw_limit];
    u32 draws = 0;
    // sw_draw_begin's draw, taking the triangles the clipper appends until
    // sw_draw_end.
    bool open = false;
    // A waiting draw samples a texture in the target: nothing more joins it.
    bool feedback = false;
    const SwTriangle* tri = nullptr;  // the list, as it stood when handed over
    Box* boxes = nullptr;
    u32 box_capacity = 0;
    // Bands of band_rows memory rows: band b's triangles, in list order, are
    // band_tri[band_start[b] .. band_start[b + 1]).
    u32 bands = 0;
    u32 band_start[band_limit + 1];
    // The bands that hold any triangle, the busiest first: the parts take
    // them in this order, so that the last bands to be taken are short ones
    // and no part is left with a long band when the others are done.
    u32 order[band_limit];
    u32 order_count = 0;
    u32* band_tri = nullptr;
    u32 band_tri_capacity = 0;
    // Table copies: slot of lighting table i (24 for the fog table) for the
    // tables' generation copied_generation, -1 not copied yet.
    u32 tables[sw_queue_table_limit][pica_light_table_size];
    u32 table_count = 0;
    i32 copied[pica_light_table_count + 1];
    u32 copied_generation = 0;
};
static_assert(pica_fog_table_size <= pica_light_table_size, "the fog table fits a table's slot");

// The queue being filled and the one handed to the workers, in turn (with
// the clipper's two lists).
Queue g_queues[2];
Queue* g_fill = &g_queues[0];
Queue* g_posted = nullptr;  // handed over and not joined yet
Draw g_pending;             // decoded, not yet queued
int g_parts_override = 0;
// The pool's parts, once a batch has gone to it (0 before: the pool is not
// made for the asking).
int g_pool_parts = 0;

// The start's choice of lanes: 8 where the host has AVX2, unless
// VXN_SW_LANES=4 (read once).
bool start_wide() {
    if (!sw_lanes_wide_host()) return false;
    const char* v = plat::env_get("VXN_SW_LANES");
    return !(v && std::strcmp(v, "4") == 0);
}
// The lanes of the draws decoded from now on (only the thread that hands
// draws over reads or sets it).
bool g_wide = start_wide();
// The bands of the queue handed over, given out in turn.
std::atomic<u32> g_next_band{0};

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

// The columns of a row that can hold a centre inside all three edges: a
// range worked out in doubles from each edge's crossing of the row, widened
// by more than the rounding of the exact single-precision test, so that it
// only ever spares columns that the test would refuse. False when no column
// can be inside.
//
// What does not change from row to row is worked out once for the
// triangle: each edge's slope along a row and its reciprocal, and the
// columns' reach from its ends. Multiplying by the reciprocal rounds a
// little otherwise than dividing would, far within the margin of a pixel
// and more, so the range still only spares columns that the test refuses.
//
// The same bound read the other way gives the columns that the test surely
// takes: where each edge's exact value exceeds twice the test's rounding,
// the single-precision value is positive. Those columns need no test (the
// 8-lane path's whole blocks inside a triangle).
struct RowSpans {
    struct EdgeSpan {
        f64 ay, by, ax, bx, sign;
        f64 slope, inv_slope, inv_abs_slope;
        f64 reach_a, reach_b;  // the largest |ax - x|, |bx - x| over the columns
    } edge[3];
    i32 col_lo, col_hi;
    f64 x_min, x_max;

    RowSpans(const Edge edges[3], i32 lo, i32 hi) : col_lo(lo), col_hi(hi), x_min(f64(lo)), x_max(f64(hi) + 1) {
        for (int k = 0; k < 3; k++) {
            const Edge& g = edges[k];
            EdgeSpan& e = edge[k];
            e.ay = g.ay;
            e.by = g.by;
            e.ax = g.ax;
            e.bx = g.bx;
            e.sign = g.sign;
            e.slope = (e.ay - e.by) * e.sign;
            e.inv_slope = e.slope != 0 ? 1 / e.slope : 0;
            e.inv_abs_slope = std::fabs(e.inv_slope);
            e.reach_a = std::max(std::fabs(g.ax - x_min), std::fabs(g.ax - x_max));
            e.reach_b = std::max(std::fabs(g.bx - x_min), std::fabs(g.bx - x_max));
        }
    }

    // Along the row whose centres lie at py the edge's value is slope * px +
    // offset, and the single-precision test may be off by error, with room
    // to spare.
    static void at_row(const EdgeSpan& g, f32 py, f64* offset, f64* error) {
        const f64 tay = g.ay - py, tby = g.by - py;
        *offset = (g.ax * tby - tay * g.bx) * g.sign;
        *error = (g.reach_a * std::fabs(tby) + std::fabs(tay) * g.reach_b) * (8.0 / 16777216.0) + 1e-30;
    }

    // The columns of the row whose centres lie at py.
    bool row(f32 py, i32* lo, i32* hi) const {
        f64 span_lo = x_min, span_hi = x_max;  // in pixel-centre coordinates, widened below
        for (int k = 0; k < 3; k++) {
            const EdgeSpan& g = edge[k];
            f64 offset, error;
            at_row(g, py, &offset, &error);
            if (g.slope == 0) {
                if (offset < -error) return false;
                continue;
            }
            const f64 cross = -offset * g.inv_slope, margin = 1 + error * g.inv_abs_slope;
            if (g.slope > 0)
                span_lo = std::max(span_lo, cross - margin);
            else
                span_hi = std::min(span_hi, cross + margin);
        }
        // Centres at x + 0.5; the range stays within the columns given, so
        // the conversions cannot overflow (a NaN leaves the columns as they
        // were).
        span_lo = span_lo - 0.5 > x_min - 1 ? span_lo - 0.5 : x_min - 1;
        span_hi = span_hi - 0.5 < x_max + 1 ? span_hi - 0.5 : x_max + 1;
        const i32 first = i32(span_lo) + (span_lo > f64(i32(span_lo)) ? 1 : 0);  // ceiling
        const i32 last = i32(span_hi) - (span_hi < f64(i32(span_hi)) ? 1 : 0);   // floor
        *lo = std::max(first, col_lo);
        *hi = std::min(last, col_hi);
        return *lo <= *hi;
    }

    // The columns of the row whose centres are surely inside, within [lo,
    // hi] (the row's columns): false when there are none.
    bool sure(f32 py, i32 lo, i32 hi, i32* sure_lo, i32* sure_hi) const {
        f64 in_lo = x_min, in_hi = x_max;
        for (int k = 0; k < 3; k++) {
            const EdgeSpan& g = edge[k];
            f64 offset, error;
            at_row(g, py, &offset, &error);
            if (g.slope == 0) {
                if (!(offset > 2 * error)) return false;
                continue;
            }
            // Twice the rounding, and room for that of the crossing in
            // doubles (a few units in 2^53 of coordinates below 2^12).
            const f64 cross = -offset * g.inv_slope, in = 2 * error * g.inv_abs_slope + 1.0 / 65536;
            const f64 a = cross + in, b = cross - in;
            if (a != a || b != b) return false;  // NaN: no column is sure
            if (g.slope > 0)
                in_lo = std::max(in_lo, a);
            else
                in_hi = std::min(in_hi, b);
        }
        if (!(in_lo < in_hi)) return false;
        // in_lo and in_hi lie within [x_min, x_max] here.
        const f64 c_lo = in_lo - 0.5, c_hi = in_hi - 0.5;
        const i32 first = i32(c_lo) + (c_lo > f64(i32(c_lo)) ? 1 : 0);  // ceiling
        const i32 last = i32(c_hi) - (c_hi < f64(i32(c_hi)) ? 1 : 0);   // floor
        *sure_lo = std::max({first, col_lo, lo});
        *sure_hi = std::min({last, col_hi, hi});
        return *sure_lo <= *sure_hi;
    }
};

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

// Attribute float offsets (after the position) of PicaVertex's groups.
constexpr int attr_colour = 0, attr_tc0 = 4, attr_tc1 = 6, attr_tc2 = 8, attr_tc0_w = 10, attr_quat = 11,
              attr_view = 15;
static_assert(sizeof(PicaVertex) == 22 * sizeof(f32), "a vertex is 22 floats");
static_assert(offsetof(PicaVertex, view) == (4 + attr_view) * sizeof(f32), "attribute offsets");
static_assert(offsetof(PicaVertex, tc0_w) == (4 + attr_tc0_w) * sizeof(f32), "attribute offsets");

constexpr int lanes = sw_tev_batch;

// Four columns of a row, as the baseline host's vector registers hold
// them (the inner loops' columns there), and their depths in doubles.
using V4 = f32 __attribute__((vector_size(16)));
using M4 = i32 __attribute__((vector_size(16)));
using D4 = f64 __attribute__((vector_size(32)));

// The fragments of a triangle waiting to be shaded together: their places
// and depths, and their weights of vertices 1 and 2 with the perspective's
// w. A triangle covers each pixel once, so its fragments may be shaded in
// any order.
struct Batch {
    SwFragmentBatch f;
    alignas(32) f32 l1[lanes], l2[lanes], w[lanes];
};

// What a triangle's fragments need besides the draw.
struct Setup {
    f32 q1, q2;
    Planes planes;
    bool coordinates;  // for the texture units or the lighting
};

// The texture colours of fragments with no unit on: units 0-2 opaque black,
// the procedural unit nothing.
SwTevColours make_unit_off(f32 alpha) {
    SwTevColours c{};
    for (int k = 0; k < lanes; k++) c.c[3][k] = alpha;
    return c;
}
const SwTevColours g_units_off[4] = {make_unit_off(1), make_unit_off(1), make_unit_off(1), make_unit_off(0)};
const SwTevColours g_no_light{};
const f32 g_unit_off_colours[4][4] = {{0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}};

}  // namespace

namespace {

// Decodes a draw's state from the registers (the tables are the PICA's own
// until the draw is queued).
void decode(const PicaRegs& regs, Draw* out) {
    Draw& d = *out;
    d = Draw{};
    d.viewport = sw_viewport_from_regs(regs);
    d.wide = g_wide;
    d.drawable = sw_target_from_regs(regs, &d.target);
    d.target.cull = regs.reg[reg_cull] & 3;
    if (!d.drawable) return;
    sw_fragment_setup(regs, d.target, &d.ops);
    sw_tev_setup(regs, &d.tev);
    d.combine = sw_tev_batch_fn(d.tev, d.wide);
    d.finish = sw_fragment_batch_fn(d.ops, d.target, d.wide);
    d.linear_depth = regs.reg[reg_depth_linear] & 1;
    d.textures = regs.reg[pica_reg_tex_enable] & texture_unit_bits;
    if (d.textures) {
        sw_tex_units(regs, &d.units);
        if (d.wide) sw_tex_units_wide(&d.units);
    }
    d.lighting = (regs.reg[reg_lighting_on] & 1) && !(regs.reg[reg_lighting_off] & 1);
    if (d.lighting) sw_light_setup(regs, pica_tables.lighting, &d.light);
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
}

}  // namespace

namespace {

// The inner loops for the baseline host, and for one with AVX2 (without
// fused multiply-adds), chosen by the draw.
namespace lanes4 {
#define SW_WIDE 0
#include "gpu/soft/sw_raster_lanes.h"
#undef SW_WIDE
}  // namespace lanes4

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2,no-fma")
namespace lanes8 {
#define SW_WIDE 1
#include "gpu/soft/sw_raster_lanes.h"
#undef SW_WIDE
}  // namespace lanes8
#pragma GCC pop_options
#else
namespace lanes8 = lanes4;
#endif

// One triangle of draw d over the rows from y_from to y_to that the part
// owns (row y is part (y / 8) mod parts's), counting into counts.
void raster(const Draw& d, const SwTriangle& tri, i32 y_from, i32 y_to, int part, int parts, SwFragmentCounts& counts) {
    if (d.wide)
        lanes8::raster(d, tri, y_from, y_to, part, parts, counts);
    else
        lanes4::raster(d, tri, y_from, y_to, part, parts, counts);
}

void add_counts(const SwFragmentCounts& counts) {
    if (counts.covered) sw_raster_stats.covered.fetch_add(counts.covered, std::memory_order_relaxed);
    if (counts.zfail) sw_raster_stats.zfail.fetch_add(counts.zfail, std::memory_order_relaxed);
    if (counts.afail) sw_raster_stats.afail.fetch_add(counts.afail, std::memory_order_relaxed);
    if (counts.written) sw_raster_stats.written.fetch_add(counts.written, std::memory_order_relaxed);
}

// A batch whose triangles' boxes hold fewer pixels than this is drawn on
// the calling thread alone: waking the pool costs more than such a draw (a
// sprite, a glyph). The bands only share the work out, so the bytes are the
// same either way.
constexpr u64 small_batch_pixels = 1024;

// A triangle of draw d, by its corners, as a box of whole rows and
// columns, as raster bounds it; empty when raster would draw nothing.
Box box_of(const Draw& d, const SwCorners& c, u32 draw) {
    const Box none{1, 0, 1, 0, draw};
    const f32 x0 = c.x[0], y0 = c.y[0], x1 = c.x[1], y1 = c.y[1], x2 = c.x[2], y2 = c.y[2];
    const f32 area = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
    if (area == 0 || std::isnan(area)) return none;
    if (d.target.cull == 1 && area > 0) return none;
    if (d.target.cull == 2 && area < 0) return none;
    const i32 row_lo = std::max(bound(std::floor(std::min({y0, y1, y2}))), d.y_lo);
    const i32 row_hi = std::min(bound(std::ceil(std::max({y0, y1, y2}))), d.y_hi);
    const i32 col_lo = std::max(bound(std::floor(std::min({x0, x1, x2}))), d.x_lo);
    const i32 col_hi = std::min(bound(std::ceil(std::max({x0, x1, x2}))), d.x_hi);
    if (row_lo > row_hi || col_lo > col_hi) return none;
    // The bounds lie within the buffer, whose sides fit 11 bits.
    return {i16(row_lo), i16(row_hi), i16(col_lo), i16(col_hi), draw};
}

// Grows an array of records to hold count of them: false (said once) when
// memory runs out.
template <typename T>
bool grow(T** array, u32* capacity, u32 count, const char* what) {
    if (count <= *capacity) return true;
    u32 room = *capacity ? *capacity : sw_triangle_list_start;
    while (room < count) room *= 2;
    void* grown = std::realloc(*array, u64(room) * sizeof(T));
    if (!grown) {
        static bool said = false;
        if (!said) sw_printf("sw: no memory for the %s of %u triangles; some triangles are not drawn.\n", what, count);
        said = true;
        return false;
    }
    *array = static_cast<T*>(grown);
    *capacity = room;
    return true;
}

// Ends the last draw of the queue at the list's end: its boxes and rows.
void close_draw() {
    Queue& q = *g_fill;
    const u32 k = q.draws - 1;
    Draw& d = q.draw[k];
    d.end = sw_triangle_count();
    if (!grow(&q.boxes, &q.box_capacity, d.end, "boxes")) d.end = std::min(d.end, q.box_capacity);
    d.first = std::min(d.first, d.end);
    d.row_lo = INT_MAX;
    d.row_hi = INT_MIN;
    const SwCorners* corners = sw_triangle_corners();
    for (u32 i = d.first; i < d.end; i++) {
        const Box b = box_of(d, corners[i], k);
        q.boxes[i] = b;
        if (b.y_lo > b.y_hi) continue;
        d.row_lo = std::min(d.row_lo, i32(b.y_lo));
        d.row_hi = std::max(d.row_hi, i32(b.y_hi));
    }
}

// The band of memory rows that window row y lies in.
inline u32 band_of(const Queue& q, i32 y) {
    return (u32(q.draw[0].target.height) - 1 - u32(y)) / band_rows;
}

// Sorts the queue's triangles into the bands they meet, each band's in list
// order: what is left of the queue is only read from here on. False when
// nothing is to be drawn.
bool bin(Queue& q) {
    if (q.draws == 0) return false;
    const u32 height = q.draw[0].target.height;
    q.bands = std::min((height + band_rows - 1) / band_rows, band_limit);  // the registers give no more
    u32* start = q.band_start;
    for (u32 b = 0; b <= q.bands; b++) start[b] = 0;
    // A band's work, roughly: the columns of its triangles' boxes, and a
    // little for each triangle's set-up.
    u32 work[band_limit] = {};
    constexpr u32 setup_columns = 8;
    u32 entries = 0;
    for (u32 k = 0; k < q.draws; k++)
        for (u32 i = q.draw[k].first; i < q.draw[k].end; i++) {
            const Box& b = q.boxes[i];
            if (b.y_lo > b.y_hi) continue;
            // Window rows grow upwards, memory rows (and bands) downwards.
            const u32 first = band_of(q, b.y_hi), last = band_of(q, b.y_lo);
            const u32 columns = u32(b.x_hi - b.x_lo + 1) + setup_columns;
            for (u32 band = first; band <= last; band++) {
                start[band + 1]++;
                work[band] += columns;
            }
            entries += last - first + 1;
        }
    if (entries == 0) return false;
    if (!grow(&q.band_tri, &q.band_tri_capacity, entries, "bands")) return false;
    q.order_count = 0;
    for (u32 b = 0; b < q.bands; b++)
        if (work[b]) q.order[q.order_count++] = b;
    std::sort(q.order, q.order + q.order_count,
              [&](u32 a, u32 b) { return work[a] > work[b] || (work[a] == work[b] && a < b); });
    for (u32 b = 0; b < q.bands; b++) start[b + 1] += start[b];
    // Filled from each band's start, which then stands at the next band's:
    // shifted back below.
    for (u32 k = 0; k < q.draws; k++)
        for (u32 i = q.draw[k].first; i < q.draw[k].end; i++) {
            const Box& b = q.boxes[i];
            if (b.y_lo > b.y_hi) continue;
            const u32 first = band_of(q, b.y_hi), last = band_of(q, b.y_lo);
            for (u32 band = first; band <= last; band++) q.band_tri[start[band]++] = i;
        }
    for (u32 b = q.bands; b > 0; b--) start[b] = start[b - 1];
    start[0] = 0;
    q.tri = sw_triangles();
    return true;
}

bool small_batch(const Queue& q) {
    u64 pixels = 0;
    for (u32 k = 0; k < q.draws; k++)
        for (u32 i = q.draw[k].first; i < q.draw[k].end; i++) {
            const Box& b = q.boxes[i];
            if (b.y_lo > b.y_hi) continue;
            pixels += u64(b.y_hi - b.y_lo + 1) * u64(b.x_hi - b.x_lo + 1);
            if (pixels >= small_batch_pixels) return false;
        }
    return true;
}

// The pool's job of a batch handed over: the parts take the busy bands of
// memory rows in turn (memory row m is window row height - 1 - m) and run each
// band's triangles over it. Memory rows, so that with a height of any size
// a band is whole tiles.
// Asks the memory for a band's pixels of one buffer, columns x_lo to x_hi:
// the band's memory rows (eight, from a multiple of eight) are each 8x8
// tile whole, one run of 64 pixels. The band's triangles then find its
// pixels at hand rather than waiting for each in turn.
void prefetch_band(const u8* buffer, u32 bytes, u32 width, u32 band, i32 x_lo, i32 x_hi) {
    const u64 row_tiles = u64(band * band_rows) * width;
    const u32 run = 64 * bytes;
    for (u32 tile = u32(x_lo) & ~7u; tile <= u32(x_hi); tile += 8) {
        const u8* p = buffer + (row_tiles + u64(tile) * 8) * bytes;
        for (u32 b = 0; b < run; b += 64) __builtin_prefetch(p + b, 1);
    }
}

void batch_job(int, int) {
    const Queue& q = *g_posted;
    const i32 height = i32(q.draw[0].target.height);
    // The parts count apart and add their counts once a job: the counters
    // are one cache line that every part would otherwise fight over.
    SwFragmentCounts counts{};
    for (;;) {
        const u32 slot = g_next_band.fetch_add(1, std::memory_order_relaxed);
        if (slot >= q.order_count) break;
        const u32 band = q.order[slot];
        const i32 y_to = height - 1 - i32(band * band_rows);
        const i32 y_from = std::max(y_to - i32(band_rows) + 1, 0);
        i32 x_lo = INT_MAX, x_hi = INT_MIN;
        for (u32 e = q.band_start[band]; e < q.band_start[band + 1]; e++) {
            const Box& b = q.boxes[q.band_tri[e]];
            x_lo = std::min(x_lo, i32(b.x_lo));
            x_hi = std::max(x_hi, i32(b.x_hi));
        }
        const SwTarget& t = q.draw[0].target;
        if (x_lo <= x_hi) {
            prefetch_band(t.colour, t.colour_bytes, t.width, band, x_lo, x_hi);
            if (t.depth) prefetch_band(t.depth, t.depth_bytes, t.width, band, x_lo, x_hi);
        }
        const u32 end = q.band_start[band + 1];
        for (u32 e = q.band_start[band]; e < end; e++) {
            // The triangle after the next one asked for now: the list is
            // read again for every band, and is more than the caches near
            // the core hold once the target is large.
            if (e + 2 < end) {
                const u32 ahead = q.band_tri[e + 2];
                const char* p = reinterpret_cast<const char*>(&q.tri[ahead]);
                for (u32 b = 0; b < sizeof(SwTriangle); b += 64) __builtin_prefetch(p + b);
                __builtin_prefetch(&q.boxes[ahead]);
            }
            const u32 i = q.band_tri[e];
            raster(q.draw[q.boxes[i].draw], q.tri[i], y_from, y_to, 0, 1, counts);
        }
    }
    add_counts(counts);
}

// Empties a queue; the table copies are made afresh.
void empty_queue(Queue& q) {
    q.draws = 0;
    q.open = false;
    q.feedback = false;
    q.table_count = 0;
    for (i32& c : q.copied) c = -1;
}

// Waits for the queue handed over, helping its parts, and empties it.
void join_posted() {
    if (!g_posted) return;
    gpu_pool_join();
    empty_queue(*g_posted);
    g_posted = nullptr;
}

// Hands the queue being filled to the workers, once the one handed over
// before is done (wait: and waits for it too), and goes on filling the
// other queue and list. A draw that sw_draw_begin opened is its caller's:
// sw_draw_end rasterises it, or the caller runs its triangles itself.
void hand_over(bool wait) {
    Queue& q = *g_fill;
    if (q.open) return;
    join_posted();
    if (!bin(q)) {
        empty_queue(q);
        return;
    }
    g_posted = &q;
    g_next_band.store(0, std::memory_order_relaxed);  // published by the posting
    if (g_parts_override == 1 || (g_parts_override == 0 && small_batch(q))) {
        batch_job(0, 1);
    } else {
        sw_clip_publish();
        gpu_pool_post(batch_job, true);
        g_pool_parts = gpu_pool_size();  // made by now
        if (!wait) {
            // The workers read this queue and list until the join.
            g_fill = &q == &g_queues[0] ? &g_queues[1] : &g_queues[0];
            sw_clip_switch_list();
            return;
        }
        gpu_pool_join();
    }
    // Done before returning: the list stays the clipper's, and readable as
    // the last draw's triangles.
    empty_queue(q);
    g_posted = nullptr;
}

// Rasterises every waiting draw and returns when they are done.
void flush() {
    hand_over(true);
}

// Forgets a draw that sw_draw_begin opened and nobody ended: the next draw
// starts the triangle list afresh, as it always has.
void discard_open() {
    if (g_fill->open) empty_queue(*g_fill);
}

bool same_buffers(const SwTarget& a, const SwTarget& b) {
    return a.colour_address == b.colour_address && a.colour_format == b.colour_format &&
           a.depth_address == b.depth_address && a.depth_format == b.depth_format && a.width == b.width &&
           a.height == b.height && a.colour == b.colour && a.depth == b.depth;
}

bool overlaps(u64 a, u64 a_len, u64 b, u64 b_len) {
    return a < b + b_len && b < a + a_len;
}

// Whether any of the draw's texture units on reads bytes of its colour or
// depth buffer.
bool samples_target(const Draw& d) {
    if (!d.textures) return false;
    const SwTarget& t = d.target;
    const u64 colour_len = sw_buffer_extent(t.width, t.height, t.colour_bytes);
    const u64 depth_len = t.depth ? sw_buffer_extent(t.width, t.height, t.depth_bytes) : 0;
    for (int u = 0; u < sw_tex_unit_count; u++) {
        const SwTexUnit& unit = d.units.unit[u];
        if (!((d.units.on >> u) & 1) || !unit.data) continue;
        if (overlaps(unit.address, unit.span, t.colour_address, colour_len)) return true;
        if (depth_len && overlaps(unit.address, unit.span, t.depth_address, depth_len)) return true;
    }
    return false;
}

// The copy of table i (24: the fog table) as the tables are now, made once
// for a generation of the tables; null when the copies are full.
const u32* table_copy(u32 i) {
    Queue& q = *g_fill;
    if (q.copied_generation != pica_tables.generation) {
        for (i32& c : q.copied) c = -1;
        q.copied_generation = pica_tables.generation;
    }
    if (q.copied[i] >= 0) return q.tables[q.copied[i]];
    if (q.table_count == sw_queue_table_limit) return nullptr;
    u32* copy = q.tables[q.table_count];
    if (i == pica_light_table_count)
        std::memcpy(copy, pica_tables.fog, sizeof pica_tables.fog);
    else
        std::memcpy(copy, pica_tables.lighting[i], sizeof pica_tables.lighting[i]);
    q.copied[i] = i32(q.table_count++);
    return copy;
}

// The tables a draw reads, at most six terms and two for each light.
u32 tables_needed(const Draw& d) {
    if (!d.lighting) return d.ops.fog ? 1 : 0;
    return 6 + 2 * u32(d.light.count) + (d.ops.fog ? 1 : 0);
}

// Points a table of the draw at its copy.
bool repoint(const u32** table) {
    if (!*table) return true;
    const u64 i = u64(*table - pica_tables.lighting[0]) / pica_light_table_size;
    const u32* copy = table_copy(u32(i));
    if (!copy) return false;
    *table = copy;
    return true;
}

// Points every table the draw reads at copies of the tables as they are
// now, so that an upload before the draw is rasterised does not reach it.
bool copy_tables(Draw& d) {
    bool ok = true;
    if (d.ops.fog) {
        const u32* copy = table_copy(pica_light_table_count);
        ok &= copy != nullptr;
        if (copy) d.ops.fog_table = copy;
    }
    if (d.lighting) {
        SwLightSetup& l = d.light;
        for (SwLightLut* lut : {&l.d0, &l.d1, &l.fr, &l.rb, &l.rg, &l.rr}) ok &= repoint(&lut->table);
        for (int n = 0; n < l.count; n++) {
            ok &= repoint(&l.light[n].spot.table);
            ok &= repoint(&l.light[n].distance);
        }
    }
    return ok;
}

// Assembles the draw's triangles from its vertices and hands them to the
// clipper.
void assemble(const PicaVertex* shaded, const u32* index, u32 count, u32 topology) {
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
}

// Queues the decoded draw g_pending: hands over first what it cannot join
// and copies its tables unless it is rasterised before the caller returns
// (immediate); the clipper's triangles that follow are the draw's.
void enqueue(bool immediate) {
    discard_open();
    Draw& d = g_pending;
    const bool feedback = samples_target(d);
    {
        const Queue& q = *g_fill;
        if (q.draws > 0 && (q.feedback || feedback || !same_buffers(q.draw[0].target, d.target) ||
                            q.draws == sw_queue_draw_limit || sw_triangle_count() >= sw_queue_triangle_limit ||
                            (!immediate && q.table_count + tables_needed(d) > sw_queue_table_limit)))
            hand_over(false);
    }
    Queue& q = *g_fill;
    if (!immediate) copy_tables(d);  // cannot fail: a draw's tables fit the copies of an empty queue
    if (q.draws == 0) {
        sw_clip_begin(d.viewport);
        // Where the pool's other threads read the triangles, the list is
        // written past the caches: those threads would otherwise hold its
        // lines, and every store of the next draws would wait for one.
        sw_clip_set_streaming(g_parts_override != 1 && g_pool_parts > 1);
    } else
        sw_clip_viewport(d.viewport);
    d.first = sw_triangle_count();
    d.end = d.first;
    q.draw[q.draws++] = d;
    q.feedback |= feedback;
}

// A queue with this many triangles is handed to the workers as soon as they
// are free, so that they rasterise while the next draws are queued; on a
// large target this many for each MiB of its buffers, as every hand-over
// has the workers go over the target's bytes again, and those no longer
// stay in the caches from one to the next.
constexpr u32 hand_over_triangles = 256;
constexpr u64 hand_over_bytes = 1 << 20;

u32 hand_over_at(const Queue& q) {
    if (q.draws == 0) return hand_over_triangles;
    const SwTarget& t = q.draw[0].target;
    const u64 bytes = sw_buffer_extent(t.width, t.height, t.colour_bytes) +
                      (t.depth ? sw_buffer_extent(t.width, t.height, t.depth_bytes) : 0);
    const u64 at = u64(hand_over_triangles) * std::max<u64>(1, bytes / hand_over_bytes);
    return u32(std::min<u64>(at, sw_queue_triangle_limit));
}

// The draw sw_draw_begin opened (or the last one queued).
const Draw* current_draw() {
    const Queue& q = *g_fill;
    return q.draws ? &q.draw[q.draws - 1] : nullptr;
}

}  // namespace

bool sw_draw_begin(const PicaRegs& regs) {
    discard_open();
    flush();
    decode(regs, &g_pending);
    if (!g_pending.drawable) {
        // The clipper still takes the triangles, into nothing drawn.
        sw_clip_begin(g_pending.viewport);
        return false;
    }
    enqueue(true);
    g_fill->open = true;
    return true;
}

void sw_draw_end() {
    if (!g_fill->open) return;
    g_fill->open = false;
    close_draw();
    flush();
}

int sw_draw_queue(const PicaRegs& regs, const PicaVertex* shaded, const u32* index, u32 count, u32 topology) {
    decode(regs, &g_pending);
    if (!g_pending.drawable) return -1;
    enqueue(false);
    const u32 first = sw_triangle_count();
    assemble(shaded, index, count, topology);
    close_draw();
    const int made = int(sw_triangle_count() - first);
    if (sw_triangle_count() >= hand_over_at(*g_fill) && (!g_posted || gpu_pool_workers_done())) hand_over(false);
    return made;
}

int sw_draw(const PicaRegs& regs, const PicaVertex* shaded, const u32* index, u32 count, u32 topology) {
    decode(regs, &g_pending);
    if (!g_pending.drawable) return -1;
    enqueue(true);
    const u32 first = sw_triangle_count();
    assemble(shaded, index, count, topology);
    close_draw();
    const int made = int(sw_triangle_count() - first);
    flush();
    return made;
}

void sw_draw_flush() {
    flush();
}

u32 sw_draw_queued() {
    return g_fill->draws + (g_posted ? g_posted->draws : 0);
}

bool sw_draw_queued_over(u32 address, u64 length) {
    for (const Queue* q : {g_fill, g_posted}) {
        if (!q || q->draws == 0) continue;
        // Every draw of a queue has the first one's buffers.
        const SwTarget& t = q->draw[0].target;
        if (overlaps(address, length, t.colour_address, sw_buffer_extent(t.width, t.height, t.colour_bytes)))
            return true;
        if (t.depth && overlaps(address, length, t.depth_address, sw_buffer_extent(t.width, t.height, t.depth_bytes)))
            return true;
    }
    return false;
}

void sw_raster_rows(const SwTriangle& tri, int part, int parts) {
    const Draw* d = current_draw();
    if (!d) return;
    SwFragmentCounts counts{};
    raster(*d, tri, INT_MIN, INT_MAX, part, parts, counts);
    add_counts(counts);
}

void sw_raster_job(int part, int parts) {
    const Draw* d = current_draw();
    if (!d) return;
    const SwTriangle* tri = sw_triangles();
    const u32 n = sw_triangle_count();
    SwFragmentCounts counts{};
    for (u32 i = d->first; i < n; i++) raster(*d, tri[i], INT_MIN, INT_MAX, part, parts, counts);
    add_counts(counts);
}

void sw_raster_set_parts(int parts) {
    g_parts_override = parts;
}

bool sw_lanes_wide_host() {
#if defined(__x86_64__)
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return has;
#else
    return false;
#endif
}

int sw_raster_set_lanes(int lanes) {
    g_wide = lanes == 8 ? sw_lanes_wide_host() : lanes == 4 ? false : start_wide();
    return g_wide ? 8 : 4;
}
