#include "gpu/soft/sw_tex.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/tiles.h"
#include "guest/cpu/guest_mem.h"

namespace {

// The registers of units 0 to 2.
struct UnitRegs {
    u16 border, size, param, address, format;
};
constexpr UnitRegs unit_regs[sw_tex_unit_count] = {
    {0x081, 0x082, 0x083, 0x085, 0x08E},
    {0x091, 0x092, 0x093, 0x095, 0x096},
    {0x099, 0x09A, 0x09B, 0x09D, 0x09E},
};
// Register 0x080: bit n turns unit n on; bit 13 gives unit 2 the second pair
// of coordinates.
constexpr u32 unit2_second_pair = 1u << 13;

constexpr SwTexWrap wrap_of(u32 mode) {
    switch (mode) {
    case 0: return sw_wrap_clamp;
    case 1: return sw_wrap_border;
    case 3: return sw_wrap_mirror;
    default: return sw_wrap_repeat;
    }
}

// floor() as an integer. A coordinate that is not a number or lies outside
// the 32-bit range counts as the most negative integer, as the rasteriser
// takes its bounds, so that no conversion is undefined and the wraps still
// give a texel of the texture.
[[gnu::always_inline]] inline i64 floor_int(f32 v) {
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return INT32_MIN;
    i64 i = i64(v);
    return f32(i) > v ? i - 1 : i;
}

// A column or row through a wrap mode: the texel's index, or -1 for the
// border colour. Sizes are powers of two nearly always, where the modulo is
// a mask.
[[gnu::always_inline]] inline i64 wrap(i64 c, i64 n, SwTexWrap mode) {
    switch (mode) {
    case sw_wrap_clamp: return c < 0 ? 0 : c >= n ? n - 1 : c;
    case sw_wrap_border: return c < 0 || c >= n ? -1 : c;
    case sw_wrap_mirror: {
        i64 m = 2 * n;
        i64 k = (n & (n - 1)) == 0 ? c & (m - 1) : ((c % m) + m) % m;
        return k < n ? k : m - 1 - k;
    }
    default: return (n & (n - 1)) == 0 ? c & (n - 1) : ((c % n) + n) % n;
    }
}

// The texel functions' formats that the sampler decodes itself: RGBA8 (the
// bytes A, B, G, R); every other format goes through the unit's texel
// function. Both give the same texel.
constexpr u32 inline_none = ~0u;

// Adds weight times the texel at (x, sample row y), both wrapped already (-1
// for the border colour), in 0..255, to acc. Sample row r is layout row
// height - 1 - r.
template <u32 Inline, bool NoBorder = false>
[[gnu::always_inline]] inline void add_texel_as(const SwTexUnit& u, i64 x, i64 y, f32 weight, f32 acc[4]) {
    if (!NoBorder && (x < 0 || y < 0)) {
        for (int i = 0; i < 4; i++) acc[i] += weight * u.border[i];
        return;
    }
    if constexpr (Inline == pica_tex_rgba8) {
        const u8* p = u.data + pica_tiled_index(u32(x), u.height - 1 - u32(y), u.width) * 4;
        acc[0] += weight * f32(p[3]);
        acc[1] += weight * f32(p[2]);
        acc[2] += weight * f32(p[1]);
        acc[3] += weight * f32(p[0]);
    } else {
        u32 w = u.texel(u.data, u.width, u32(x), u.height - 1 - u32(y));
        acc[0] += weight * f32(w & 0xFF);
        acc[1] += weight * f32((w >> 8) & 0xFF);
        acc[2] += weight * f32((w >> 16) & 0xFF);
        acc[3] += weight * f32(w >> 24);
    }
}

// A fraction of a texel; 0 for a coordinate that floor_int could not place.
inline f32 fraction(f32 v, i64 whole) {
    f32 f = v - f32(whole);
    return f >= 0.0f && f <= 1.0f ? f : 0.0f;
}

inline void set4(f32 out[4], f32 r, f32 g, f32 b, f32 a) {
    out[0] = r;
    out[1] = g;
    out[2] = b;
    out[3] = a;
}

void white_batch(const SwTexUnit&, const f32*, const f32*, int n, SwTevColours* out);
SwTexBatchFn batch_fn(const SwTexUnit& u, u32 format);

std::atomic<SwTexReplaceFn> g_replace{nullptr};

// A replacement's texel: data points at its last row (the texture's layout
// row 0), so that layout row y lies y rows before it.
u32 replacement_texel(const u8* data, u32 width, u32 x, u32 y) {
    u32 w;
    std::memcpy(&w, data - (i64(y) * width - i64(x)) * 4, 4);
    return w;
}

void replace(SwTexReplaceFn fn, u32 format, SwTexUnit* out) {
    SwTexReplacement r;
    if (!fn(out->data, out->width, out->height, format, &r) || !r.rgba || !r.width || !r.height) return;
    out->data = r.rgba + (u64(r.height) - 1) * r.width * 4;
    out->texel = replacement_texel;
    out->width = r.width;
    out->height = r.height;
    out->replacement = std::move(r.keep);
}

}  // namespace

void sw_tex_set_replace(SwTexReplaceFn fn) {
    g_replace.store(fn, std::memory_order_release);
}

void sw_tex_unit(const PicaRegs& regs, int unit, SwTexUnit* out) {
    *out = SwTexUnit{};
    out->batch = white_batch;
    if (unit < 0 || unit >= sw_tex_unit_count) return;
    const UnitRegs& r = unit_regs[unit];
    const u32* reg = regs.reg;
    u32 size = reg[r.size], param = reg[r.param], border = reg[r.border], format = reg[r.format] & 0xF;
    out->width = (size >> 16) & 0x7FF;
    out->height = size & 0x7FF;
    for (int i = 0; i < 4; i++) out->border[i] = f32((border >> (8 * i)) & 0xFF);
    out->wrap_t = wrap_of((param >> 8) & 7);
    out->wrap_s = wrap_of((param >> 12) & 7);
    out->linear = (param & 2) != 0;
    out->texel = pica_tex_texel_fn(format);
    // The register holds the physical address / 8; times 8 it may pass 32
    // bits, which lies outside both memories.
    u64 pa = u64(reg[r.address]) * 8;
    u32 va = pa <= 0xFFFFFFFFu ? pica_pa_to_va(u32(pa)) : 0;
    u64 span = 0;
    if (va && out->texel && out->width && out->height && pica_tex_span(format, out->width, out->height, &span))
        out->data = guest_mem_range(va, span);
    bool replaced = false;
    if (out->data) {
        out->address = va;
        out->span = span;
        if (SwTexReplaceFn fn = g_replace.load(std::memory_order_acquire)) {
            replace(fn, format, out);
            replaced = out->replacement != nullptr;
        }
    }
    out->batch = batch_fn(*out, replaced ? inline_none : format);
}

void sw_tex_unit(int unit, SwTexUnit* out) {
    sw_tex_unit(pica_regs, unit, out);
}

namespace {

// One sample of a unit that has data, in 0..255 sums: the filter Linear,
// texels decoded as Inline says. Repeat2: both wrap modes repeat and both
// sides are powers of two, so a wrap is a mask and no texel is the border.
template <u32 Inline, bool Linear, bool Repeat2 = false>
[[gnu::always_inline]] inline void sample_as(const SwTexUnit& u, f32 s, f32 t, f32 acc[4]) {
    f32 x = s * f32(u.width), y = t * f32(u.height);
    i64 w = u.width, h = u.height;
    auto wrap_s = [&](i64 c) { return Repeat2 ? c & (w - 1) : wrap(c, w, u.wrap_s); };
    auto wrap_t = [&](i64 r) { return Repeat2 ? r & (h - 1) : wrap(r, h, u.wrap_t); };
    if constexpr (!Linear) {
        add_texel_as<Inline, Repeat2>(u, wrap_s(floor_int(x)), wrap_t(floor_int(y)), 1.0f, acc);
    } else {
        x -= 0.5f;
        y -= 0.5f;
        i64 x0 = floor_int(x), y0 = floor_int(y);
        f32 fx = fraction(x, x0), fy = fraction(y, y0);
        // Each column and row is wrapped once for the two texels it takes.
        i64 c0 = wrap_s(x0), c1 = wrap_s(x0 + 1);
        i64 r0 = wrap_t(y0), r1 = wrap_t(y0 + 1);
        add_texel_as<Inline, Repeat2>(u, c0, r0, (1 - fx) * (1 - fy), acc);
        add_texel_as<Inline, Repeat2>(u, c1, r0, fx * (1 - fy), acc);
        add_texel_as<Inline, Repeat2>(u, c0, r1, (1 - fx) * fy, acc);
        add_texel_as<Inline, Repeat2>(u, c1, r1, fx * fy, acc);
    }
}

template <u32 Inline, bool Linear, bool Repeat2>
void sample_batch(const SwTexUnit& u, const f32* s, const f32* t, int n, SwTevColours* out) {
    for (int k = 0; k < n; k++) {
        f32 acc[4] = {0, 0, 0, 0};
        sample_as<Inline, Linear, Repeat2>(u, s[k], t[k], acc);
        for (int i = 0; i < 4; i++) out->c[i][k] = acc[i] / 255.0f;
    }
    for (int i = 0; i < 4; i++)
        for (int k = n; k < sw_tev_batch; k++) out->c[i][k] = 0;
}

void white_batch(const SwTexUnit&, const f32*, const f32*, int n, SwTevColours* out) {
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < sw_tev_batch; k++) out->c[i][k] = k < n ? 1.0f : 0.0f;
}

// The RGBA8 samplers of both repeats on eight lanes at once: for the
// baseline host, and for one with AVX2 (without fused multiply-adds).
namespace lanes4 {
#define SW_WIDE 0
#include "gpu/soft/sw_tex_lanes.h"
#undef SW_WIDE
}  // namespace lanes4
#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2,no-fma")
namespace lanes8 {
#define SW_WIDE 1
#include "gpu/soft/sw_tex_lanes.h"
#undef SW_WIDE
}  // namespace lanes8
#pragma GCC pop_options
#else
namespace lanes8 = lanes4;
#endif

template <u32 Inline>
SwTexBatchFn batch_fn_as(const SwTexUnit& u) {
    const bool repeat2 = u.wrap_s == sw_wrap_repeat && u.wrap_t == sw_wrap_repeat && (u.width & (u.width - 1)) == 0 &&
                         (u.height & (u.height - 1)) == 0;
    if (Inline == pica_tex_rgba8 && repeat2)
        return u.linear ? lanes4::linear_rgba8_repeat : lanes4::nearest_rgba8_repeat;
    if (u.linear) return repeat2 ? sample_batch<Inline, true, true> : sample_batch<Inline, true, false>;
    return repeat2 ? sample_batch<Inline, false, true> : sample_batch<Inline, false, false>;
}

SwTexBatchFn batch_fn(const SwTexUnit& u, u32 format) {
    if (!u.data) return white_batch;
    return format == pica_tex_rgba8 ? batch_fn_as<pica_tex_rgba8>(u) : batch_fn_as<inline_none>(u);
}

}  // namespace

void sw_tex_sample_at(const SwTexUnit& u, f32 s, f32 t, f32 out[4]) {
    if (!u.data) {
        set4(out, 1, 1, 1, 1);
        return;
    }
    f32 acc[4] = {0, 0, 0, 0};
    if (u.linear)
        sample_as<inline_none, true>(u, s, t, acc);
    else
        sample_as<inline_none, false>(u, s, t, acc);
    for (int i = 0; i < 4; i++) out[i] = acc[i] / 255.0f;
}

void sw_tex_units(const PicaRegs& regs, SwTexUnits* out) {
    const u32 enable = regs.reg[pica_reg_tex_enable];
    out->on = enable & ((1u << sw_tex_unit_count) - 1);
    out->unit2_second_pair = (enable & unit2_second_pair) != 0;
    for (int unit = 0; unit < sw_tex_unit_count; unit++) {
        if ((out->on >> unit) & 1)
            sw_tex_unit(regs, unit, &out->unit[unit]);
        else {
            out->unit[unit] = SwTexUnit{};
            out->unit[unit].batch = white_batch;
        }
    }
}

void sw_tex_sample_fragment(const SwTexUnits& units, const SwFragmentIn& in, f32 out[4][4]) {
    const f32* coords[sw_tex_unit_count] = {in.tc0, in.tc1, units.unit2_second_pair ? in.tc1 : in.tc2};
    for (int unit = 0; unit < sw_tex_unit_count; unit++) {
        if ((units.on >> unit) & 1)
            sw_tex_sample_at(units.unit[unit], coords[unit][0], coords[unit][1], out[unit]);
        else
            set4(out[unit], 0, 0, 0, 1);
    }
    set4(out[3], 0, 0, 0, 1);
}

void sw_tex_sample(f32 out[4], int unit, f32 s, f32 t) {
    if (unit < 0 || unit >= sw_tex_unit_count) {
        set4(out, 1, 1, 1, 1);
        return;
    }
    SwTexUnit u;
    sw_tex_unit(pica_regs, unit, &u);
    sw_tex_sample_at(u, s, t, out);
}

void sw_tex_sample_unit(const SwFragmentIn& in, int unit, f32 out[4]) {
    u32 enable = pica_regs.reg[pica_reg_tex_enable];
    if (unit < 0 || unit >= sw_tex_unit_count || !((enable >> unit) & 1)) {
        set4(out, 0, 0, 0, 1);
        return;
    }
    const f32* tc = unit == 0 ? in.tc0 : unit == 1 || (enable & unit2_second_pair) ? in.tc1 : in.tc2;
    sw_tex_sample(out, unit, tc[0], tc[1]);
}

void sw_tex_sample_units(const SwFragmentIn& in, f32 out[4][4]) {
    SwTexUnits units;
    sw_tex_units(pica_regs, &units);
    sw_tex_sample_fragment(units, in, out);
}

void sw_tex_units_wide(SwTexUnits* units) {
    for (SwTexUnit& u : units->unit) {
        if (u.batch == lanes4::linear_rgba8_repeat) u.batch = lanes8::linear_rgba8_repeat;
        if (u.batch == lanes4::nearest_rgba8_repeat) u.batch = lanes8::nearest_rgba8_repeat;
    }
}
