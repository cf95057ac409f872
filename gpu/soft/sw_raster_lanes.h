// The rasteriser's inner loops, included twice by sw_raster.cpp: once for
// the baseline host and once inside a region compiled for AVX2, where the
// batches' rows of eight lanes take one vector register each and the
// combiner and fragment operations are their 8-lane kinds (the draw's
// combine and finish). The same operations in the same
// order either way, and no multiply-add is fused, so the two give the same
// bytes. No include guard: each inclusion is its own namespace's.

// A batch's row of floats as one vector (two 4-lane registers on the
// baseline host).
using Row = f32 __attribute__((vector_size(4 * lanes)));
using RowMask = i32 __attribute__((vector_size(4 * lanes)));

// (A row is not passed by value: the baseline host has no register for it.)
[[gnu::always_inline]] inline void load_row(Row& r, const f32* p) {
    std::memcpy(&r, p, sizeof r);
}

// Attribute floats [first, first + n) of a batch, one row a float, each
// lane base + b1 * d1 + b2 * d2.
[[gnu::always_inline]] inline void batch_attributes(f32 (*out)[lanes], const Planes& p, int first, int n, const f32* b1,
                                                    const f32* b2) {
    Row w1, w2;
    load_row(w1, b1);
    load_row(w2, b2);
    for (int i = 0; i < n; i++) {
        const Row r = (Row{} + p.base[first + i]) + w1 * p.d1[first + i] + w2 * p.d2[first + i];
        std::memcpy(out[i], &r, sizeof r);
    }
}

// The texture colours of a triangle's batches. A unit that is off keeps
// its colours from the batch that first set them (copied once a triangle,
// not once a batch).
struct TexColours {
    SwTevColours c[4];
    u32 off = 0;  // bit u: c[u] holds g_units_off's colours for unit u
};

// Shades the batch's fragments and runs their fragment operations.
void shade(const Draw& d, const Setup& s, TexColours& tex_colours, Batch& b, SwFragmentCounts* counts) {
    // Lanes past the fragments compute harmless numbers.
    RowMask lane;
    for (int k = 0; k < lanes; k++) lane[k] = k;
    const RowMask live = lane < b.f.n;
    Row l1, l2, w;
    load_row(l1, b.l1);
    load_row(l2, b.l2);
    load_row(w, b.w);
    l1 = live ? l1 : Row{};
    l2 = live ? l2 : Row{};
    w = live ? w : Row{} + 1;
    alignas(32) f32 b1[lanes], b2[lanes];
    const Row r1 = l1 * s.q1 * w, r2 = l2 * s.q2 * w;
    std::memcpy(b1, &r1, sizeof r1);
    std::memcpy(b2, &r2, sizeof r2);
    SwTevColours primary;
    batch_attributes(primary.c, s.planes, attr_colour, 4, b1, b2);
    for (auto& row : primary.c) {
        // clamp01 on every lane (NaN stays NaN).
        Row v;
        load_row(v, row);
        v = v < Row{} ? Row{} : v;
        v = Row{} + 1 < v ? Row{} + 1 : v;
        std::memcpy(row, &v, sizeof v);
    }

    const SwTevColours* texture = g_units_off;
    const SwTevColours* frag_primary = &g_no_light;
    const SwTevColours* frag_secondary = &g_no_light;
    SwTevColours* const tex = tex_colours.c;
    SwTevColours lit_primary, lit_secondary;
    if (d.textures && !d.lighting) {
        // Each unit samples the whole batch through its own sampler, at the
        // pair of coordinates it takes (only those of the units on are
        // worked out).
        const SwTexUnits& units = d.units;
        const int pair[sw_tex_unit_count] = {0, 2, units.unit2_second_pair ? 2 : 4};
        for (int u = 0; u < sw_tex_unit_count; u++) {
            if ((units.on >> u) & 1) {
                alignas(32) f32 coords[2][lanes];
                batch_attributes(coords, s.planes, attr_tc0 + pair[u], 2, b1, b2);
                sw_tex_sample_batch(units.unit[u], coords[0], coords[1], b.f.n, &tex[u]);
                tex_colours.off &= ~(1u << u);
            } else if (!((tex_colours.off >> u) & 1)) {
                tex[u] = g_units_off[u];
                tex_colours.off |= 1u << u;
            }
        }
        // The procedural unit reads as a unit that is off.
        if (!(tex_colours.off & 8)) {
            tex[3] = g_units_off[0];
            tex_colours.off |= 8;
        }
        texture = tex;
    } else if (s.coordinates || d.lighting) {
        alignas(32) f32 coords[7][lanes], rest[7][lanes];
        batch_attributes(coords, s.planes, attr_tc0, 7, b1, b2);
        if (d.lighting) batch_attributes(rest, s.planes, attr_quat, 7, b1, b2);
        for (int k = 0; k < b.f.n; k++) {
            SwFragmentIn in;
            for (int c = 0; c < 4; c++) in.colour[c] = primary.c[c][k];
            in.tc0[0] = coords[0][k];
            in.tc0[1] = coords[1][k];
            in.tc1[0] = coords[2][k];
            in.tc1[1] = coords[3][k];
            in.tc2[0] = coords[4][k];
            in.tc2[1] = coords[5][k];
            in.tc0_w = coords[6][k];
            in.x = b.f.x[k];
            in.y = b.f.y[k];
            if (d.lighting) {
                for (int c = 0; c < 4; c++) in.quat[c] = rest[c][k];
                for (int c = 0; c < 3; c++) in.view[c] = rest[4 + c][k];
            } else {
                in.quat[0] = in.quat[1] = in.quat[2] = in.quat[3] = 0;
                in.view[0] = in.view[1] = in.view[2] = 0;
            }
            f32 t[4][4];
            if (d.textures) {
                sw_tex_sample_fragment(d.units, in, t);
                for (int u = 0; u < 4; u++)
                    for (int c = 0; c < 4; c++) tex[u].c[c][k] = t[u][c];
            }
            if (d.lighting) {
                f32 p[4], q[4];
                // The bump unit's colour is the fragment's sample, or that of
                // a unit that is off.
                sw_light_shade(d.light, in, d.textures ? t : g_unit_off_colours, p, q);
                for (int c = 0; c < 4; c++) {
                    lit_primary.c[c][k] = p[c];
                    lit_secondary.c[c][k] = q[c];
                }
            }
        }
        tex_colours.off = 0;  // every unit's colours written below, or none read
        if (d.textures) {
            // The lanes past the fragments read nothing uninitialised.
            for (int u = 0; u < 4; u++)
                for (int c = 0; c < 4; c++)
                    for (int k = b.f.n; k < lanes; k++) tex[u].c[c][k] = 0;
            texture = tex;
        }
        if (d.lighting) {
            for (int c = 0; c < 4; c++)
                for (int k = b.f.n; k < lanes; k++) lit_primary.c[c][k] = lit_secondary.c[c][k] = 0;
            frag_primary = &lit_primary;
            frag_secondary = &lit_secondary;
        }
    }
    SwTevColours out;
    d.combine(d.tev, primary, texture, *frag_primary, *frag_secondary, &out);
    d.finish(d.ops, d.target, b.f, out, counts);
    b.f.n = 0;
}

// The pixels taken at once: on AVX2's vectors a block of four columns by
// two memory rows, on the baseline host's four columns of a row.
#if SW_WIDE
constexpr int cols = 8;
using VC = f32 __attribute__((vector_size(32)));
using MC = i32 __attribute__((vector_size(32)));
using DC = f64 __attribute__((vector_size(64)));

// For each set of lanes (bit k lane k), the lanes in order, four bits each:
// the permutation that packs them to the front.
constexpr u32 pack_order(u32 set) {
    u32 order = 0;
    int at = 0;
    for (u32 k = 0; k < 8; k++)
        if ((set >> k) & 1) order |= k << (4 * at++);
    return order;
}
struct PackOrders {
    u32 v[256];
    constexpr PackOrders() : v{} {
        for (u32 set = 0; set < 256; set++) v[set] = pack_order(set);
    }
};
constexpr PackOrders g_pack_orders;
constexpr const u32* g_pack_order = g_pack_orders.v;

// Fragments packed from the blocks and not yet shaded. They are
// shaded a run of batches at a time once room of them wait (and at the
// triangle's end): the groups' depth reads then follow one another with no
// shading between them, so that each read's wait overlaps the next ones',
// and the batches are shaded back to back.
struct Pending {
    static constexpr int room = 128;  // a whole number of batches
    int n;
    // Room for a group more.
    alignas(32) i32 x[room + lanes], y[room + lanes];
    alignas(32) u32 index[room + lanes], z_bits[room + lanes];
    alignas(32) f32 z[room + lanes], l1[room + lanes], l2[room + lanes], w[room + lanes];

    // Fragments [from, from + k) into b, each row by one 32-byte load and
    // store: shade reads them so, and a row stored in two halves would have
    // to reach the cache before that read could take it.
    void take(int from, int k, Batch* b) const {
        b->f.n = k;
        static_assert(lanes * sizeof(i32) == 32, "a row is one vector");
        auto copy = [&](const auto* row, auto* to) {
            __builtin_ia32_storedqu256(reinterpret_cast<char*>(to),
                                       __builtin_ia32_loaddqu256(reinterpret_cast<const char*>(row + from)));
        };
        copy(x, b->f.x);
        copy(y, b->f.y);
        copy(index, b->f.index);
        copy(z_bits, b->f.z_bits);
        copy(z, b->f.z);
        copy(l1, b->l1);
        copy(l2, b->l2);
        copy(w, b->w);
    }
    // Forgets the first `from` fragments (a whole number of batches), fewer
    // than a batch being left after them.
    void drop(int from) {
        if (from == 0) return;
        auto move = [&](auto* row) { std::memcpy(row, row + from, lanes * sizeof *row); };
        move(x);
        move(y);
        move(index);
        move(z_bits);
        move(z);
        move(l1);
        move(l2);
        move(w);
        n -= from;
    }
};
#else
constexpr int cols = 4;
using VC = V4;
using MC = M4;
using DC = D4;
#endif

[[gnu::always_inline]] inline VC splatc(f32 x) {
    return VC{} + x;
}

[[gnu::always_inline]] inline bool none_of(const MC& m) {
#if SW_WIDE
    using Q = long long __attribute__((vector_size(32)));
    return __builtin_ia32_ptestz256(Q(m), Q(m));
#else
    u64 part[sizeof m / 8];
    std::memcpy(part, &m, sizeof m);
    u64 any = 0;
    for (u64 v : part) any |= v;
    return any == 0;
#endif
}

// sw_compare on every column: all ones where the fragment's value passes.
[[gnu::always_inline]] inline void compare_cols(u32 func, const MC& fragment, const MC& stored, MC* out) {
    switch (func & 7) {
    case 0: *out = MC{}; return;
    case 1: *out = MC{} - 1; return;
    case 2: *out = fragment == stored; return;
    case 3: *out = fragment != stored; return;
    case 4: *out = fragment < stored; return;
    case 5: *out = fragment <= stored; return;
    case 6: *out = fragment > stored; return;
    default: *out = fragment >= stored; return;
    }
}

// The same for a function fixed at compile time.
template <int func>
[[gnu::always_inline]] inline MC compare_fixed(const MC& fragment, const MC& stored) {
    if constexpr (func == 4) return fragment < stored;
    if constexpr (func == 5) return fragment <= stored;
    if constexpr (func == 6) return fragment > stored;
    if constexpr (func == 7) return fragment >= stored;
    static_assert(func >= 4 && func <= 7, "the ordering functions");
}

// One triangle of draw d over the rows from y_from to y_to that the part
// owns (row y is part (y / 8) mod parts's), counting into counts.
void raster(const Draw& d, const SwTriangle& tri, i32 y_from, i32 y_to, int part, int parts, SwFragmentCounts& counts) {
    const PicaVertex &v0 = tri.v[0], &v1 = tri.v[1], &v2 = tri.v[2];
    const f32 x0 = v0.pos[0], y0 = v0.pos[1], x1 = v1.pos[0], y1 = v1.pos[1], x2 = v2.pos[0], y2 = v2.pos[1];
    const f32 area = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
    if (area == 0 || std::isnan(area)) return;
    if (d.target.cull == 1 && area > 0) return;
    if (d.target.cull == 2 && area < 0) return;

    const i32 row_lo = std::max({bound(std::floor(std::min({y0, y1, y2}))), d.y_lo, y_from});
    const i32 row_hi = std::min({bound(std::ceil(std::max({y0, y1, y2}))), d.y_hi, y_to});
    const i32 col_lo = std::max(bound(std::floor(std::min({x0, x1, x2}))), d.x_lo);
    const i32 col_hi = std::min(bound(std::ceil(std::max({x0, x1, x2}))), d.x_hi);
    if (row_lo > row_hi || col_lo > col_hi) return;
    // The first band of rows at or after row_lo that this part owns; a
    // triangle that meets none of its bands costs this part no more.
    const i32 first_band = row_lo >> 3;
    i32 band = first_band + ((part - first_band % parts) % parts + parts) % parts;
    if (band * 8 > row_hi) return;

    const f32 sign = area > 0 ? 1.0f : -1.0f;
    // Edge k is the one opposite vertex k: its value over the area is
    // vertex k's weight.
    const Edge edges[3] = {make_edge(x1, y1, x2, y2, sign), make_edge(x2, y2, x0, y0, sign),
                           make_edge(x0, y0, x1, y1, sign)};
    const f32 inv_area = 1 / std::fabs(area);
    const RowSpans spans(edges, col_lo, col_hi);
    MC owns[3], column, half;
    for (int k = 0; k < 3; k++) owns[k] = MC{} - i32(edges[k].owns);
    for (int k = 0; k < cols; k++) {
        column[k] = k;
        half[k] = 0;
    }
    const f32 q0 = v0.pos[3];
    const f32 dq1 = v1.pos[3] - q0, dq2 = v2.pos[3] - q0;
    const f32 z0 = v0.pos[2], dz1 = v1.pos[2] - z0, dz2 = v2.pos[2] - z0;
    Setup setup;
    setup.q1 = v1.pos[3];
    setup.q2 = v2.pos[3];
    setup.coordinates = d.textures || d.lighting;
    make_planes(&setup.planes, v0, v1, v2, attr_colour, 4);
    // The coordinates also reach the lighting (its bump mapping samples a
    // unit).
    if (setup.coordinates) make_planes(&setup.planes, v0, v1, v2, attr_tc0, 7);
    if (d.lighting) make_planes(&setup.planes, v0, v1, v2, attr_quat, 7);
    const SwTarget& t = d.target;
    const SwFragmentOps& ops = d.ops;
    Batch batch;
    batch.f.n = 0;
    TexColours tex_colours;
#if SW_WIDE
    // Fragments of blocks that are only partly drawn, packed; and whole
    // blocks, a batch each as shade reads it (their pixels one run of the
    // buffers).
    Pending pending;
    pending.n = 0;
    struct Whole {
        Batch b[Pending::room / lanes];
        int n;
    } whole;
    whole.n = 0;
    auto shade_whole = [&] {
        for (int k = 0; k < whole.n; k++) shade(d, setup, tex_colours, whole.b[k], &counts);
        whole.n = 0;
    };
    // Shades the whole batches waiting in p (all: and the rest).
    auto shade_pending = [&](Pending& p, bool all) {
        int from = 0;
        for (; p.n - from >= lanes; from += lanes) {
            p.take(from, lanes, &batch);
            shade(d, setup, tex_colours, batch, &counts);
        }
        if (all && p.n > from) {
            p.take(from, p.n - from, &batch);
            shade(d, setup, tex_colours, batch, &counts);
            p.n = 0;
            return;
        }
        p.drop(from);
    };
#endif
    const f64 depth_scale = t.depth_format == sw_depth_d16 ? 65535 : 16777215;
    // The raster's own counts, kept apart from those the fragment operations
    // add to (so that they stay in registers), and added at the end.
    u64 covered = 0, zfail = 0;

#if SW_WIDE
    // Blocks of four columns by two memory rows, eight lanes: in the
    // tiled layout a block's pixels are one run (lane k at the block's first
    // pixel index + k), so a whole block's stored depths are one load and
    // its fragment operations read and write its run at once. Lane k is
    // column x + dx, memory row m + dy (window row y - dy).
    MC lane_dx, lane_dy;
    for (int k = 0; k < cols; k++) {
        lane_dx[k] = (k & 1) | ((k >> 2) & 1) << 1;
        lane_dy[k] = (k >> 1) & 1;
    }
    const VC lane_px = __builtin_convertvector(lane_dx, VC) + 0.5f;
    const i32 height = i32(t.height);
    // Rows sharing fewer columns than this look for no block surely inside
    // (on a short row the search costs more than the tests it spares).
    const i32 sure_columns = 19;
    // The bands, with the depth test's function fixed where it orders
    // (func 4-7), else the draw's (func -1).
    auto bands = [&](auto func) __attribute__((always_inline)) {
        for (; band * 8 <= row_hi; band += parts) {
            const i32 y_top = std::min(band * 8 + 7, row_hi), y_bottom = std::max(band * 8, row_lo);
            // The pairs of memory rows that hold the band's rows; a row of a
            // pair outside them is another band's, drawn with that band.
            for (i32 m = (height - 1 - y_top) & ~1; m <= height - 1 - y_bottom; m += 2) {
                const i32 ya = height - 1 - m, yb = ya - 1;
                i32 lo_a = 1, hi_a = 0, lo_b = 1, hi_b = 0;
                const bool row_a = ya <= y_top && ya >= y_bottom && spans.row(f32(ya) + 0.5f, &lo_a, &hi_a);
                const bool row_b = yb <= y_top && yb >= y_bottom && spans.row(f32(yb) + 0.5f, &lo_b, &hi_b);
                if (!row_a && !row_b) continue;
                // The blocks whose eight centres are surely inside, [sure_from,
                // sure_to), looked for where both rows are drawn and share
                // columns enough for a few blocks.
                i32 sure_from = -1, sure_to = -1;
                if (row_a && row_b && std::min(hi_a, hi_b) - std::max(lo_a, lo_b) >= sure_columns) {
                    i32 sure_lo_a, sure_hi_a, sure_lo_b, sure_hi_b;
                    if (spans.sure(f32(ya) + 0.5f, lo_a, hi_a, &sure_lo_a, &sure_hi_a) &&
                        spans.sure(f32(yb) + 0.5f, lo_b, hi_b, &sure_lo_b, &sure_hi_b)) {
                        sure_from = (std::max(sure_lo_a, sure_lo_b) + 3) & ~3;
                        sure_to = (std::min(sure_hi_a, sure_hi_b) + 1) & ~3;
                        if (sure_from >= sure_to) sure_from = sure_to = -1;
                    }
                }
                if (!row_a) lo_a = INT_MAX, hi_a = INT_MIN;
                if (!row_b) lo_b = INT_MAX, hi_b = INT_MIN;
                const MC lo = lane_dy ? MC{} + lo_b : MC{} + lo_a, hi = lane_dy ? MC{} + hi_b : MC{} + hi_a;
                const VC py = lane_dy ? splatc(f32(yb) + 0.5f) : splatc(f32(ya) + 0.5f);
                const MC row_y = lane_dy ? MC{} + yb : MC{} + ya;
                // Both rows of the pair are this part's (parts of window rows
                // split a pair whose upper row starts a band): a block's stored
                // depths may then be read whole, those of the lanes outside the
                // triangle unused.
                const bool pair_own = (parts == 1 || (ya >> 3) == (yb >> 3));
                VC tay[3], tby[3];
                for (int k = 0; k < 3; k++) {
                    tay[k] = splatc(edges[k].ay) - py;
                    tby[k] = splatc(edges[k].by) - py;
                }
                // The pixel index of the pair's column 0.
                const u32 row_index = (u32(m) & ~7u) * t.width + pica_morton_y[m & 7];
                const i32 x_end = std::max(hi_a, hi_b);
                // The block at column x; sure: its eight centres inside, no edge
                // tested (the weights' edges worked out as in the test).
                auto block = [&](i32 x, auto sure) __attribute__((always_inline)) {
                    const MC px_x = i32(x) + lane_dx;
                    const VC px = splatc(f32(x)) + lane_px;
                    VC e[3];
                    MC inside = MC{} - 1;
                    for (int k = sure ? 1 : 0; k < 3; k++) {
                        const Edge& g = edges[k];
                        e[k] = ((splatc(g.ax) - px) * tby[k] - tay[k] * (splatc(g.bx) - px)) * splatc(g.sign);
                    }
                    if (!sure) {
                        inside = (px_x >= lo) & (px_x <= hi);
                        for (int k = 0; k < 3; k++) inside &= (e[k] > splatc(0)) | ((e[k] == splatc(0)) & owns[k]);
                        if (none_of(inside)) return;
                    }
                    const VC l1 = e[1] * splatc(inv_area), l2 = e[2] * splatc(inv_area);
                    const VC w = splatc(1) / (splatc(q0) + l1 * splatc(dq1) + l2 * splatc(dq2));
                    VC z = splatc(z0) + l1 * splatc(dz1) + l2 * splatc(dz2);
                    if (!d.linear_depth) z *= w;
                    // Depth clamped to 0..1 (NaN as 0), and as the buffer
                    // stores it, each lane as sw_depth_to_bits works it out.
                    VC depth = z > splatc(0) ? z : splatc(0);
                    depth = depth > splatc(1) ? splatc(1) : depth;
                    const u32 first = row_index + u32(x & ~7) * 8 + u32(x & 4) * 4;
                    const MC index = i32(first) + column;
                    MC z_bits = half;
                    if (ops.depth_in_use)
                        z_bits = __builtin_convertvector(__builtin_convertvector(depth, DC) * depth_scale + 0.5, MC);
                    // The lanes inside as bits, and the stored depths of those
                    // lanes at once where a pixel is a whole word (D24S8: the
                    // depth its low three bytes): one load for a whole block.
                    // The same block of the next tile, eight columns on: its
                    // depths and colours asked for now are in the nearest cache
                    // when the loop reaches it (the band's whole rows, asked for
                    // at its start, are more than that cache holds).
                    if (x + 8 <= x_end) {
                        if (t.depth) __builtin_prefetch(t.depth + (u64(first) + 64) * t.depth_bytes, 1, 3);
                        __builtin_prefetch(t.colour + (u64(first) + 64) * t.colour_bytes, 1, 3);
                    }
                    int live = sure ? 0xFF : __builtin_ia32_movmskps256(VC(inside));
                    if (ops.early_depth) {
                        MC stored = half, pass;
                        if (t.depth_bytes == 4 && (sure || pair_own)) {
                            std::memcpy(&stored, t.depth + u64(first) * 4, sizeof stored);
                            stored &= 0xFFFFFF;
                        } else if (t.depth_bytes == 4) {
                            stored = __builtin_ia32_gathersiv8si(half, reinterpret_cast<const int*>(t.depth), index,
                                                                 inside, 4) &
                                     0xFFFFFF;
                        } else {
                            for (int lane = 0; lane < cols; lane++)
                                if (inside[lane]) stored[lane] = i32(sw_fb_read_depth_bits_at(t, u32(index[lane])));
                        }
                        if constexpr (decltype(func)::value >= 0)
                            pass = compare_fixed<decltype(func)::value>(z_bits, stored);
                        else
                            compare_cols(ops.depth_func, z_bits, stored, &pass);
                        pass &= inside;
                        const int passed = __builtin_ia32_movmskps256(VC(pass));
                        covered += u64(__builtin_popcount(u32(live)));
                        zfail += u64(__builtin_popcount(u32(live & ~passed)));
                        live = passed;
                    } else {
                        covered += u64(__builtin_popcount(u32(live)));
                    }
                    if (!live) return;
                    if (live == 0xFF) {
                        // A whole block: a batch of its own, in order.
                        Batch& b = whole.b[whole.n];
                        auto put = [&](auto* row, const auto& v) { std::memcpy(row, &v, sizeof v); };
                        b.f.n = lanes;
                        put(b.f.z_bits, z_bits);
                        put(b.f.x, px_x);
                        put(b.f.index, index);
                        put(b.f.z, depth);
                        put(b.l1, l1);
                        put(b.l2, l2);
                        put(b.w, w);
                        put(b.f.y, row_y);
                        if (++whole.n == Pending::room / lanes) shade_whole();
                        return;
                    }
                    // The lanes left packed to the front, in order, after those
                    // waiting; a full batch is shaded and the rest moved down.
                    const MC order = (MC{} + i32(g_pack_order[live])) >> (column * 4) & 7;
                    const int n = pending.n;
                    auto put = [&](auto* row, const auto& v) {
                        const auto packed = __builtin_ia32_permvarsi256(MC(v), order);
                        std::memcpy(row + n, &packed, sizeof packed);
                    };
                    put(pending.z_bits, z_bits);
                    put(pending.x, px_x);
                    put(pending.index, index);
                    put(pending.z, depth);
                    put(pending.l1, l1);
                    put(pending.l2, l2);
                    put(pending.w, w);
                    put(pending.y, row_y);
                    pending.n = n + __builtin_popcount(u32(live));
                    if (pending.n >= Pending::room) shade_pending(pending, false);
                };
                for (i32 x = std::min(lo_a, lo_b) & ~3; x <= x_end; x += 4) {
                    if (x == sure_from) {
                        for (; x < sure_to; x += 4) block(x, std::true_type{});
                        if (x > x_end) break;
                    }
                    block(x, std::false_type{});
                }
            }
        }
    };
    switch (ops.early_depth ? ops.depth_func & 7 : 0) {
    case 4: bands(std::integral_constant<int, 4>{}); break;
    case 5: bands(std::integral_constant<int, 5>{}); break;
    case 6: bands(std::integral_constant<int, 6>{}); break;
    case 7: bands(std::integral_constant<int, 7>{}); break;
    default: bands(std::integral_constant<int, -1>{}); break;
    }
#else
    const VC offsets = __builtin_convertvector(column, VC) + 0.5f;
    for (; band * 8 <= row_hi; band += parts) {
        const i32 y_end = std::min(band * 8 + 7, row_hi);
        for (i32 y = std::max(band * 8, row_lo); y <= y_end; y++) {
            const f32 py = f32(y) + 0.5f;
            // The pixel index of the row's column 0.
            const u32 m = t.height - 1 - u32(y);
            const u32 row_index = (m & ~7u) * t.width + pica_morton_y[m & 7];
            VC tay[3], tby[3];
            for (int k = 0; k < 3; k++) {
                tay[k] = splatc(edges[k].ay - py);
                tby[k] = splatc(edges[k].by - py);
            }
            i32 span_lo, span_hi;
            if (!spans.row(py, &span_lo, &span_hi)) continue;
            // Several columns at a time, each lane exactly as one column
            // alone (x + k + 0.5 is exact).
            for (i32 x = span_lo; x <= span_hi; x += cols) {
                const VC px = splatc(f32(x)) + offsets;
                VC e[3];
                MC inside = i32(x) + column <= span_hi;
                for (int k = 0; k < 3; k++) {
                    const Edge& g = edges[k];
                    e[k] = ((splatc(g.ax) - px) * tby[k] - tay[k] * (splatc(g.bx) - px)) * splatc(g.sign);
                    inside &= (e[k] > splatc(0)) | ((e[k] == splatc(0)) & owns[k]);
                }
                if (none_of(inside)) continue;
                const VC l1 = e[1] * splatc(inv_area), l2 = e[2] * splatc(inv_area);
                const VC w = splatc(1) / (splatc(q0) + l1 * splatc(dq1) + l2 * splatc(dq2));
                VC z = splatc(z0) + l1 * splatc(dz1) + l2 * splatc(dz2);
                if (!d.linear_depth) z *= w;
                // Depth clamped to 0..1 (NaN as 0), pixel indices, and the
                // depths as the buffer stores them, four lanes at once, each
                // as sw_depth_to_bits works it out.
                VC depth = z > splatc(0) ? z : splatc(0);
                depth = depth > splatc(1) ? splatc(1) : depth;
                const MC px_x = i32(x) + column, low = px_x & 7;
                const MC index = i32(row_index) + (px_x & ~7) * 8 + ((low & 1) | (low & 2) << 1 | (low & 4) << 2);
                MC z_bits = half;
                if (ops.depth_in_use)
                    z_bits = __builtin_convertvector(__builtin_convertvector(depth, DC) * depth_scale + 0.5, MC);
                if (ops.early_depth) {
                    MC stored = half, pass;
                    for (int lane = 0; lane < cols; lane++)
                        if (inside[lane]) stored[lane] = i32(sw_fb_read_depth_bits_at(t, u32(index[lane])));
                    compare_cols(ops.depth_func, z_bits, stored, &pass);
                    pass &= inside;
                    for (int lane = 0; lane < cols; lane++) zfail += u64(inside[lane] & ~pass[lane] & 1);
                    for (int lane = 0; lane < cols; lane++) covered += u64(inside[lane] & 1);
                    inside = pass;
                } else {
                    for (int lane = 0; lane < cols; lane++) covered += u64(inside[lane] & 1);
                }
                for (int lane = 0; lane < cols; lane++) {
                    if (!inside[lane]) continue;
                    const int k = batch.f.n++;
                    batch.f.z_bits[k] = u32(z_bits[lane]);
                    batch.f.x[k] = px_x[lane];
                    batch.f.index[k] = u32(index[lane]);
                    batch.f.y[k] = y;
                    batch.f.z[k] = depth[lane];
                    batch.l1[k] = l1[lane];
                    batch.l2[k] = l2[lane];
                    batch.w[k] = w[lane];
                    if (batch.f.n == lanes) shade(d, setup, tex_colours, batch, &counts);
                }
            }
        }
    }
#endif
#if SW_WIDE
    shade_whole();
    shade_pending(pending, true);
#else
    if (batch.f.n) shade(d, setup, tex_colours, batch, &counts);
#endif
    counts.covered += covered;
    counts.zfail += zfail;
}
