/*
 * Computes the two light colours of a fragment in two stages. Setup turns register bits into a
 * SwLightSetup, resolving configuration, switches and slot order into table pointers, where null
 * means the term is 1. Shading then builds the normal, fills a small array of dot products for
 * each light, and lets every table term pick its input from that array by number. Setup must run
 * first, and the tables must outlive the record, which holds pointers and not copies. Shading
 * keeps no state between fragments.
 */
#include "gpu/soft/sw_light.h"

#include <cmath>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/soft/sw_tex.h"

namespace {

// The registers of the lighting model.
enum : u32 {
    reg_lighting_on = 0x08F,  // bit 0, with reg_lighting_off bit 0 clear
    reg_light_first = 0x140,  // light n's block: 16 registers from 0x140 + 16n
    reg_global_ambient = 0x1C0,
    reg_light_count = 0x1C2,   // bits 0-2: lights - 1
    reg_config0 = 0x1C3,       // Fresnel alphas, table configuration, bump, clamp
    reg_config1 = 0x1C4,       // terms switched off
    reg_lighting_off = 0x1C6,  // bit 0
    reg_lut_signed = 0x1D0,    // bit 1 + 4k: term k's input is signed
    reg_lut_input = 0x1D1,     // 3 bits at 4k: term k's input
    reg_lut_scale = 0x1D2,     // 3 bits at 4k: term k's scale
    reg_light_order = 0x1D9,   // 4 bits a slot: the light of slot i
};
constexpr u32 light_block = 16;

// The terms' places in registers 0x1D0-0x1D2, and their tables.
enum Term : u32 { term_d0, term_d1, term_sp, term_fr, term_rb, term_rg, term_rr };
// Term numbers select fields in the registers and table numbers select the data, and the two
// differ for the spot: its term is 2, but its tables are 8 + n, one for each light.
constexpr u32 table_d0 = 0, table_d1 = 1, table_fr = 3, table_rb = 4, table_rg = 5, table_rr = 6;
constexpr u32 table_spot = 8, table_distance = 16;
static_assert(table_distance + sw_light_limit == pica_light_table_count, "a spot and a distance table for each light");

// Register 0x1C4's switches of the tables.
constexpr u32 off_d0 = 1u << 16, off_d1 = 1u << 17, off_fr = 1u << 19, off_rr = 1u << 20, off_rg = 1u << 21,
              off_rb = 1u << 22;

// Which tables each configuration (register 0x1C3 bits 4-7) has.
struct Config {
    bool d0, d1, fr, rb, rg, rr;
};
// Nine configurations are listed. Indices 9 to 15 are zero-filled, so they have no tables and each
// of these terms stays 1.
constexpr Config configs[16] = {
    {1, 0, 0, 0, 0, 1}, {0, 0, 1, 0, 0, 1}, {1, 1, 0, 0, 0, 1}, {1, 1, 1, 0, 0, 0}, {1, 1, 0, 1, 1, 1},
    {1, 0, 1, 1, 1, 1}, {1, 1, 1, 0, 0, 1}, {1, 1, 1, 0, 0, 1}, {1, 1, 1, 1, 1, 1},
};

// Fields 4 and 5 give scale 0, which makes the term 0, unlike an absent table, which makes it 1.
constexpr f32 scales[8] = {1, 2, 4, 8, 0, 0, 0.25f, 0.5f};

struct V3 {
    f32 x, y, z;
};
inline V3 operator+(V3 a, V3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline V3 operator-(V3 a, V3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline V3 operator*(V3 a, f32 k) {
    return {a.x * k, a.y * k, a.z * k};
}
inline f32 dot(V3 a, V3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline V3 cross(V3 a, V3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// v normalised when it has a length; v itself when not.
inline V3 unit(V3 v) {
    f32 l2 = dot(v, v);
    return l2 > 0 ? v * (1.0f / std::sqrt(l2)) : v;
}
inline V3 v3(const f32 a[3]) {
    return {a[0], a[1], a[2]};
}

// v rotated by the unit quaternion q (x, y, z, w).
inline V3 rotate(const f32 q[4], V3 v) {
    // Computes v + 2 u cross (u cross v + w v), which is a rotation only for a unit q. A quarter
    // turn about z, (0, 0, 0.707, 0.707), takes (1, 0, 0) to (0, 1, 0). A zero q returns v
    // unchanged.
    V3 u{q[0], q[1], q[2]};
    return v + cross(u, cross(u, v) + v * q[3]) * 2.0f;
}

// A colour register: blue bits 0-7, green 10-17, red 20-27.
void colour_of(u32 v, f32 out[3]) {
    out[0] = f32((v >> 20) & 0xFF) / 255.0f;
    out[1] = f32((v >> 10) & 0xFF) / 255.0f;
    out[2] = f32(v & 0xFF) / 255.0f;
}

inline i32 sign13(u32 v) {
    // Moves bit 12 into the sign bit and back, dropping whatever lies above: 0x1FFF gives -1 and
    // 0x1000 gives -4096.
    return i32(v << 19) >> 19;
}

// Entry i of a table with a fraction f: the value in bits 0-11, plus the
// signed difference to the next entry in bits 12-23 times f.
inline f32 entry(const u32* table, u32 i, f32 f) {
    u32 e = table[i];
    // The difference is sign and magnitude, not two's complement: bits 12-22 are the size and bit
    // 23 the sign.
    f32 d = f32((e >> 12) & 0x7FF) * (1.0f / 2047.0f) * f;
    return f32(e & 0xFFF) * (1.0f / 4095.0f) + ((e >> 23) & 1 ? -d : d);
}

// The term of a table for the inputs of one light. An input beyond the
// table's range (a spot direction longer than 1, a normal map's normal kept
// as it is) reads the table's end rather than running the end's difference
// on past it; one that is not a number reads the table's start.
inline f32 lookup(const SwLightLut& l, const f32 inputs[8], bool two_sided) {
    f32 v = inputs[l.input];
    u32 i;
    f32 f;
    if (l.is_signed) {
        // Written so that a NaN fails the first comparison and becomes -1; the conversion to an
        // integer below then stays in range.
        v = v >= -1.0f ? (v <= 1.0f ? v : 1.0f) : -1.0f;
        f32 x = v * 128.0f;
        i32 j = i32(x);
        // The conversion truncates towards zero, so negative values need a floor to keep f in
        // 0..1. For v = -0.01, x is -1.28, j goes from -1 to -2, f is 0.72 and the entry is 254.
        if (f32(j) > x) j--;
        // An input of 1 gives j = 128, which would wrap to the entry for -1. Held at 127, it gets
        // f = 1, the full difference of the last positive entry.
        if (j > 127) j = 127;
        f = x - f32(j);
        // Entries 0-127 cover 0 to 1 and entries 128-255 cover -1 to 0, so -1 reads entry 128.
        i = u32(j) & 0xFF;
    } else {
        // Two-sided lighting folds the input here only; a signed input keeps its sign because its
        // table covers both halves.
        if (two_sided) v = std::fabs(v);
        v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
        f32 x = v * 256.0f;
        u32 j = u32(x);
        if (j > 255) j = 255;
        f = x - f32(j);
        i = j;
    }
    return entry(l.table, i, f) * l.scale;
}

SwLightLut lut_of(const u32* reg, const u32 (*tables)[pica_light_table_size], u32 term, u32 table, bool there) {
    SwLightLut l{};
    // The null pointer carries both reasons for absence, so shading tests one thing per term.
    l.table = there ? tables[table] : nullptr;
    l.input = u8((reg[reg_lut_input] >> (4 * term)) & 7);
    l.is_signed = (reg[reg_lut_signed] >> (4 * term + 1)) & 1;
    l.scale = scales[(reg[reg_lut_scale] >> (4 * term)) & 7];
    return l;
}

bool reads_cp(const SwLightLut& l) {
    return l.table && l.input == 5;
}

inline void clamp01(f32* v) {
    *v = *v > 0.0f ? (*v < 1.0f ? *v : 1.0f) : 0.0f;
}

// The flag is a template argument so that draws without reflection tables skip those three tests
// for each light; refl then stays (1, 1, 1).
template <bool reflect>
void shade(const SwLightSetup& s, const SwFragmentIn& in, const f32 (*tex)[4], f32 primary[4], f32 secondary[4]) {
    V3 normal{0, 0, 1}, tangent{1, 0, 0};
    if (s.bump_mode != 0 && s.bump_unit < sw_tex_unit_count && tex) {
        const f32* t = tex[s.bump_unit];
        V3 c{2 * t[0] - 1, 2 * t[1] - 1, 2 * t[2] - 1};
        if (s.bump_mode == 1) {
            normal = c;
            if (!s.bump_keep_z) {
                // Rebuilds z for a unit normal: x = 0.6 and y = 0 give 0.8. Where x and y alone
                // are longer than 1, z is 0 and the normal keeps its excess length.
                f32 z2 = 1 - c.x * c.x - c.y * c.y;
                normal.z = z2 > 0 ? std::sqrt(z2) : 0.0f;
            }
        } else {
            tangent = c;
        }
    }
    f32 q[4] = {in.quat[0], in.quat[1], in.quat[2], in.quat[3]};
    // Interpolation between vertices shortens the quaternion, and rotate needs unit length. A zero
    // one is left alone, which leaves the normal unrotated.
    f32 q2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    if (q2 > 0) {
        f32 k = 1.0f / std::sqrt(q2);
        for (f32& c : q) c *= k;
    }
    V3 n = rotate(q, normal);
    V3 t = s.needs_cp ? rotate(q, tangent) : V3{0, 0, 0};
    V3 view = v3(in.view), vh = unit(view);

    V3 psum{0, 0, 0}, ssum{0, 0, 0};
    // Each slot overwrites these alphas rather than adding to them, so the last lit slot's Fresnel
    // value is the one that remains.
    f32 palpha = 1, salpha = 1;
    f32 inputs[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int slot = 0; slot < s.count; slot++) {
        const SwLight& l = s.light[slot];
        // pos + view is taken as the vector from fragment to light, so view must point from the
        // fragment to the eye, with the eye at the origin of the light positions.
        V3 pos = v3(l.position), pv = pos + view;
        V3 lh = unit(l.directional ? pos : pv);
        f32 att = 1;
        if (l.distance) {
            f32 d = std::sqrt(dot(pv, pv)) * l.distance_scale + l.distance_bias;
            u32 i = 0;
            f32 f = 0;
            // A negative or NaN distance reads entry 0 with no fraction. A distance of 0.5 reads
            // entry 128, and 1 or more reads entry 255 with f = 1.
            if (d >= 0) {
                f32 u = (d < 1 ? d : 1) * 256.0f;
                i = u32(u);
                if (i > 255) i = 255;
                f = u - f32(i);
            }
            att = entry(l.distance, i, f);
        }
        V3 h = lh + vh;
        // The squared length before normalising is kept because the geometric factor divides by
        // it. It is 0 when light and view are exactly opposite.
        f32 h2 = dot(h, h);
        V3 hh = h2 > 0 ? h * (1.0f / std::sqrt(h2)) : h;
        f32 nh = dot(n, hh);
        // The indices must match the input numbers documented at SwLightLut. Places 6 and 7 are
        // never written and stay 0.
        inputs[0] = nh;
        inputs[1] = dot(vh, hh);
        inputs[2] = dot(n, vh);
        inputs[3] = dot(lh, n);
        inputs[4] = dot(lh, v3(l.spot_dir));
        // Removes the half vector's part along the normal, normalises the rest and measures it
        // along the tangent.
        if (s.needs_cp) inputs[5] = dot(unit(hh - n * nh), t);
        if (l.spot.table) att *= lookup(l.spot, inputs, l.two_sided);

        f32 d0 = s.d0.table ? lookup(s.d0, inputs, l.two_sided) : 1.0f;
        f32 d1 = s.d1.table ? lookup(s.d1, inputs, l.two_sided) : 1.0f;
        V3 refl{1, 1, 1};
        if constexpr (reflect) {
            if (s.rr.table) refl.x = lookup(s.rr, inputs, l.two_sided);
            if (s.rg.table) refl.y = lookup(s.rg, inputs, l.two_sided);
            if (s.rb.table) refl.z = lookup(s.rb, inputs, l.two_sided);
        }
        if (s.fr.table) {
            f32 fr = lookup(s.fr, inputs, l.two_sided);
            if (s.fresnel_primary) palpha = fr;
            if (s.fresnel_secondary) salpha = fr;
        }

        f32 ln = l.two_sided ? std::fabs(inputs[3]) : (inputs[3] > 0 ? inputs[3] : 0.0f);
        f32 g = 0;
        // With light, view and normal aligned, ln is 1 and h2 is 4, so g is 0.25. The test avoids
        // dividing by zero, and the cap holds g at 1 for grazing angles where h2 is small.
        if (h2 != 0) {
            g = ln / h2;
            if (g > 1) g = 1;
        }
        V3 spec0{0, 0, 0}, spec1{0, 0, 0};
        // With clamping on, a light that contributes no diffuse light gives no highlight either,
        // whatever its tables return.
        if (!(s.clamp_highlights && ln == 0)) {
            spec0 = v3(l.specular0) * (d0 * (l.geometric0 ? g : 1.0f));
            V3 s1 = v3(l.specular1) * (d1 * (l.geometric1 ? g : 1.0f));
            spec1 = {s1.x * refl.x, s1.y * refl.y, s1.z * refl.z};
        }
        ssum = ssum + (spec0 + spec1) * att;
        psum = psum + (v3(l.diffuse) * ln + v3(l.ambient)) * att;
    }
    // The global ambient is added once, outside the loop, so no light's attenuation reaches it.
    psum = psum + v3(s.ambient);
    primary[0] = psum.x;
    primary[1] = psum.y;
    primary[2] = psum.z;
    primary[3] = palpha;
    secondary[0] = ssum.x;
    secondary[1] = ssum.y;
    secondary[2] = ssum.z;
    secondary[3] = salpha;
    // Clamping waits until every light is summed, since clamping after each one would not change
    // the record's inputs but would hide nothing useful from later sums; NaN ends as 0.
    for (int i = 0; i < 4; i++) {
        clamp01(&primary[i]);
        clamp01(&secondary[i]);
    }
}

}  // namespace

void sw_light_setup(const PicaRegs& regs, const u32 (*tables)[pica_light_table_size], SwLightSetup* out) {
    const u32* reg = regs.reg;
    *out = SwLightSetup{};
    out->on = (reg[reg_lighting_on] & 1) && !(reg[reg_lighting_off] & 1);
    // Everything but the flag is still zero here, so callers must test on before using the rest.
    if (!out->on) return;
    u32 c0 = reg[reg_config0], c1 = reg[reg_config1];
    out->count = int(reg[reg_light_count] & 7) + 1;
    colour_of(reg[reg_global_ambient], out->ambient);
    out->fresnel_primary = (c0 >> 2) & 1;
    out->fresnel_secondary = (c0 >> 3) & 1;
    out->clamp_highlights = (c0 >> 27) & 1;
    out->bump_unit = u8((c0 >> 22) & 3);
    out->bump_mode = u8((c0 >> 28) & 3);
    out->bump_keep_z = (c0 >> 30) & 1;
    const Config& cfg = configs[(c0 >> 4) & 15];
    out->d0 = lut_of(reg, tables, term_d0, table_d0, cfg.d0 && !(c1 & off_d0));
    out->d1 = lut_of(reg, tables, term_d1, table_d1, cfg.d1 && !(c1 & off_d1));
    out->fr = lut_of(reg, tables, term_fr, table_fr, cfg.fr && !(c1 & off_fr));
    out->rb = lut_of(reg, tables, term_rb, table_rb, cfg.rb && !(c1 & off_rb));
    out->rg = lut_of(reg, tables, term_rg, table_rg, cfg.rg && !(c1 & off_rg));
    out->rr = lut_of(reg, tables, term_rr, table_rr, cfg.rr && !(c1 & off_rr));
    out->reflect = out->rb.table || out->rg.table || out->rr.table;
    // Absent tables do not count, so a term that is switched off never causes the tangent work.
    out->needs_cp = reads_cp(out->d0) || reads_cp(out->d1) || reads_cp(out->fr) || reads_cp(out->rb) ||
                    reads_cp(out->rg) || reads_cp(out->rr);
    u32 order = reg[reg_light_order];
    for (int slot = 0; slot < out->count; slot++) {
        // Slots name lights in any order: an order of 0x21 puts light 1 in slot 0 and light 2,
        // whose block starts at 0x160, in slot 1.
        u32 n = (order >> (4 * slot)) & 7;
        const u32* b = reg + reg_light_first + light_block * n;
        SwLight& l = out->light[slot];
        colour_of(b[0], l.specular0);
        colour_of(b[1], l.specular1);
        colour_of(b[2], l.diffuse);
        colour_of(b[3], l.ambient);
        l.position[0] = pica_f16_to_f32(b[4] & 0xFFFF);
        l.position[1] = pica_f16_to_f32(b[4] >> 16);
        l.position[2] = pica_f16_to_f32(b[5] & 0xFFFF);
        l.spot_dir[0] = f32(sign13(b[6])) / 2047.0f;
        l.spot_dir[1] = f32(sign13(b[6] >> 16)) / 2047.0f;
        l.spot_dir[2] = f32(sign13(b[7])) / 2047.0f;
        l.directional = b[9] & 1;
        l.two_sided = (b[9] >> 1) & 1;
        l.geometric0 = (b[9] >> 2) & 1;
        l.geometric1 = (b[9] >> 3) & 1;
        l.distance_bias = pica_f20_to_f32(b[10]);
        l.distance_scale = pica_f20_to_f32(b[11]);
        // The switches and tables go by the light's number n, not by its slot.
        l.spot = lut_of(reg, tables, term_sp, table_spot + n, !((c1 >> (8 + n)) & 1));
        l.distance = (c1 >> (24 + n)) & 1 ? nullptr : tables[table_distance + n];
        // Spot tables belong to lights, so the test above cannot include them. Without this, a
        // spot term reading CP would see 0.
        if (reads_cp(l.spot)) out->needs_cp = true;
    }
}

void sw_light_shade(const SwLightSetup& setup, const SwFragmentIn& in, const f32 (*tex)[4], f32 primary[4],
                    f32 secondary[4]) {
    if (!setup.on) {
        for (int i = 0; i < 4; i++) primary[i] = secondary[i] = 0;
        return;
    }
    if (setup.reflect)
        shade<true>(setup, in, tex, primary, secondary);
    else
        shade<false>(setup, in, tex, primary, secondary);
}

void sw_light_setup(SwLightSetup* out) {
    sw_light_setup(pica_regs, pica_tables.lighting, out);
}

void sw_light_fragment(const SwFragmentIn& in, f32 primary[4], f32 secondary[4]) {
    // Decodes the registers again for each call, so it follows register changes at once, at a cost
    // that sw_light_shade with a kept setup avoids.
    SwLightSetup s;
    sw_light_setup(&s);
    f32 tex[sw_tex_unit_count][4];
    bool bump = s.on && s.bump_mode != 0 && s.bump_unit < sw_tex_unit_count;
    // Fills just the bump unit's row; the other rows stay uninitialised, which is sound because
    // shade reads no other.
    if (bump) sw_tex_sample_unit(in, s.bump_unit, tex[s.bump_unit]);
    sw_light_shade(s, in, bump ? tex : nullptr, primary, secondary);
}
