#version 450
// The PICA200's per-fragment pipeline: the three texture units with their
// border mode, fragment lighting from the lighting tables, the six combiner
// stages with the combiner buffer, the alpha test, the PICA depth value and
// fog.
//
// Built generic (SC_ON = 0: every state word read from the Draw block's
// register copy, so one program draws any material) or specialised (the
// words that select code paths given as the SC_ constants, so the compiler
// drops what a material does not use). The OpenGL renderer replaces the
// first line with a header holding the version, UNROLL, the constants and,
// for the variant whose rasterised depth is already the PICA's,
// NO_FRAG_DEPTH. With VULKAN defined the same text builds for Vulkan: the
// constants are specialisation constants 0 to 37 and the tables a storage
// buffer. GENERIC_SELECTS picks the source, operand and combine inputs
// without branches and skips combiner stages that only hand the previous
// colour on.

#ifdef VULKAN
#extension GL_EXT_control_flow_attributes : require
#define UNROLL [[unroll]]
#define VARYING(n) layout(location = n)
layout(constant_id = 0) const uint SC_ON = 0u;
layout(constant_id = 1) const uint SC_SRC0 = 0u;
layout(constant_id = 2) const uint SC_SRC1 = 0u;
layout(constant_id = 3) const uint SC_SRC2 = 0u;
layout(constant_id = 4) const uint SC_SRC3 = 0u;
layout(constant_id = 5) const uint SC_SRC4 = 0u;
layout(constant_id = 6) const uint SC_SRC5 = 0u;
layout(constant_id = 7) const uint SC_OPS0 = 0u;
layout(constant_id = 8) const uint SC_OPS1 = 0u;
layout(constant_id = 9) const uint SC_OPS2 = 0u;
layout(constant_id = 10) const uint SC_OPS3 = 0u;
layout(constant_id = 11) const uint SC_OPS4 = 0u;
layout(constant_id = 12) const uint SC_OPS5 = 0u;
layout(constant_id = 13) const uint SC_CMB0 = 0u;
layout(constant_id = 14) const uint SC_CMB1 = 0u;
layout(constant_id = 15) const uint SC_CMB2 = 0u;
layout(constant_id = 16) const uint SC_CMB3 = 0u;
layout(constant_id = 17) const uint SC_CMB4 = 0u;
layout(constant_id = 18) const uint SC_CMB5 = 0u;
layout(constant_id = 19) const uint SC_SCL0 = 0u;
layout(constant_id = 20) const uint SC_SCL1 = 0u;
layout(constant_id = 21) const uint SC_SCL2 = 0u;
layout(constant_id = 22) const uint SC_SCL3 = 0u;
layout(constant_id = 23) const uint SC_SCL4 = 0u;
layout(constant_id = 24) const uint SC_SCL5 = 0u;
layout(constant_id = 25) const uint SC_BUFCFG = 0u;
layout(constant_id = 26) const uint SC_ALPHA = 0u;
layout(constant_id = 27) const uint SC_TEXEN = 0u;
layout(constant_id = 28) const uint SC_LIGHT = 0u;
layout(constant_id = 29) const uint SC_ZBUF = 0u;
layout(constant_id = 30) const uint SC_LC0 = 0u;
layout(constant_id = 31) const uint SC_LC1 = 0u;
layout(constant_id = 32) const uint SC_LNUM = 0u;
layout(constant_id = 33) const uint SC_LPERM = 0u;
layout(constant_id = 34) const uint SC_LABS = 0u;
layout(constant_id = 35) const uint SC_LIN = 0u;
layout(constant_id = 36) const uint SC_LSCL = 0u;
layout(constant_id = 37) const uint SC_LCFG = 0u;
#define DRAW_BLOCK layout(set = 0, binding = 0, std140) uniform Draw
layout(set = 0, binding = 1, std430) readonly buffer Lut {
    uint lut_words[];
};
#define LUT(i) lut_words[i]
layout(set = 0, binding = 2) uniform sampler2D tex0;
layout(set = 0, binding = 3) uniform sampler2D tex1;
layout(set = 0, binding = 4) uniform sampler2D tex2;
#else
#define DRAW_BLOCK layout(std140) uniform Draw
uniform usamplerBuffer lut;
#define LUT(i) texelFetch(lut, int(i)).x
uniform sampler2D tex0;
uniform sampler2D tex1;
uniform sampler2D tex2;
#endif

VARYING(0) in vec4 v_col;
VARYING(1) in vec4 v_uv01;
VARYING(2) in vec3 v_uv2tw;
VARYING(3) in vec4 v_quat;
VARYING(4) in vec3 v_view;
layout(location = 0) out vec4 o_col;

DRAW_BLOCK {
    uvec4 r[104];  // registers 0x040-0x1DF
    vec4 lpos[8];  // light positions
    vec4 lspot[8];  // spot directions
    vec4 latt[8];  // x distance-attenuation bias, y scale
    vec4 misc;  // x depth-map scale, y offset
};

const bool spec = SC_ON != 0u;
// Lighting from the constants only when they carry it.
const bool light_spec = SC_ON != 0u && SC_LNUM < 0x80000000u;

uint R(uint i) {
    uint k = i - 0x40u;
    return r[k >> 2u][k & 3u];
}

vec4 rgba8(uint c) {
    return vec4(uvec4(c, c >> 8u, c >> 16u, c >> 24u) & 0xFFu) / 255.0;
}

vec3 light_colour(uint c) {
    return vec3(uvec3(c >> 20u, c >> 10u, c) & 0xFFu) / 255.0;
}

// ---- Texture units

vec4 tex_units[3];

vec4 unit(uint u, uint en, sampler2D s, vec2 uv, uint border, uint param) {
    if ((en & (1u << u)) == 0u) return vec4(0.0, 0.0, 0.0, 1.0);
    bool bs, bt;
    if (spec) {
        bs = (SC_TEXEN & (1u << (16u + 2u * u))) != 0u;
        bt = (SC_TEXEN & (1u << (17u + 2u * u))) != 0u;
    } else {
        bs = ((param >> 12u) & 7u) == 1u;
        bt = ((param >> 8u) & 7u) == 1u;
    }
    // Sampled before the border test, in uniform control flow (its level
    // of detail needs the neighbouring fragments).
    vec4 sampled = texture(s, uv);
    if ((bs && (uv.x < 0.0 || uv.x > 1.0)) || (bt && (uv.y < 0.0 || uv.y > 1.0))) return rgba8(border);
    return sampled;
}

void sample_units() {
    uint en = spec ? SC_TEXEN : R(0x080u);
    vec2 uv0 = v_uv01.xy;
    if (((R(0x083u) >> 28u) & 7u) == 3u && v_uv2tw.z != 0.0) uv0 /= v_uv2tw.z;
    vec2 uv2 = (en & (1u << 13u)) != 0u ? v_uv01.zw : v_uv2tw.xy;
    tex_units[0] = unit(0u, en, tex0, uv0, R(0x081u), R(0x083u));
    tex_units[1] = unit(1u, en, tex1, v_uv01.zw, R(0x091u), R(0x093u));
    tex_units[2] = unit(2u, en, tex2, uv2, R(0x099u), R(0x09Bu));
}

// ---- Lighting

vec4 lit_primary = vec4(0.0), lit_secondary = vec4(0.0);

// Entry index of table t interpolated toward the next by its difference.
float lookup(uint t, uint index, float fraction) {
    uint e = LUT(256u * t + index);
    float diff = float((e >> 12u) & 0x7FFu) / 2047.0;
    if ((e & (1u << 23u)) != 0u) diff = -diff;
    return float(e & 0xFFFu) / 4095.0 + diff * fraction;
}

float lut_scale(uint s) {
    switch (s) {
    case 0u: return 1.0;
    case 1u: return 2.0;
    case 2u: return 4.0;
    case 3u: return 8.0;
    case 6u: return 0.25;
    case 7u: return 0.5;
    }
    return 0.0;
}

struct Vectors {
    vec3 n, t, nv, l, h, spot;
    bool two_sided;
};

// The value of table t for selector slot k (0 D0, 1 D1, 2 SP, 3 FR, 4 RB,
// 5 RG, 6 RR): its input, absolute or signed indexing, and its scale.
float table_value(uint k, uint t, Vectors v, uint sel, uint absw, uint scl) {
    float x;
    switch ((sel >> (4u * k)) & 7u) {
    case 0u: x = dot(v.n, normalize(v.h)); break;
    case 1u: x = dot(v.nv, normalize(v.h)); break;
    case 2u: x = dot(v.n, v.nv); break;
    case 3u: x = dot(v.l, v.n); break;
    case 4u: x = dot(v.l, v.spot); break;
    case 5u: x = dot(normalize(v.h - v.n * dot(v.n, v.h)), v.t); break;
    default: x = 0.0; break;
    }
    uint index;
    float fraction;
    // An input past the table's range (a normal kept unnormalised, a long
    // spot direction) reads the table's end, not the end's difference run on
    // past it; one that is not a number reads its start.
    if ((absw & (1u << (1u + 4u * k))) == 0u) {
        x = v.two_sided ? abs(x) : x;
        x = x > 0.0 ? min(x, 1.0) : 0.0;
        float i = clamp(floor(256.0 * x), 0.0, 255.0);
        index = uint(i);
        fraction = 256.0 * x - i;
    } else {
        x = x >= -1.0 ? min(x, 1.0) : -1.0;
        float c = clamp(floor(128.0 * x), -128.0, 127.0);
        index = uint(int(c)) & 0xFFu;
        fraction = 128.0 * x - c;
    }
    return lookup(t, index, fraction) * lut_scale((scl >> (4u * k)) & 7u);
}

// Which tables each configuration provides, by sampler number (0 D0, 1 D1,
// 2 SP, 3 FR, 4 RB, 5 RG, 6 RR).
const uint cfg_tables[9] = uint[9](0x41u, 0x48u, 0x43u, 0x0Bu, 0x73u, 0x79u, 0x4Bu, 0x4Bu, 0x7Bu);

bool table_used(uint provided, uint c1, uint number, uint disable_bit) {
#ifdef GENERIC_SELECTS
    return ((provided >> number) & ~(c1 >> disable_bit) & 1u) != 0u;
#else
    return (provided & (1u << number)) != 0u && (c1 & (1u << disable_bit)) == 0u;
#endif
}

void lighting() {
    uint c0, c1, count, perm, absw, sel, scl;
    if (light_spec) {
        c0 = SC_LC0;
        c1 = SC_LC1;
        count = SC_LNUM + 1u;
        perm = SC_LPERM;
        absw = SC_LABS;
        sel = SC_LIN;
        scl = SC_LSCL;
    } else {
        c0 = R(0x1C3u);
        c1 = R(0x1C4u);
        count = (R(0x1C2u) & 7u) + 1u;
        perm = R(0x1D9u);
        absw = R(0x1D0u);
        sel = R(0x1D1u);
        scl = R(0x1D2u);
    }
    uint cfg = (c0 >> 4u) & 15u;
#ifdef GENERIC_SELECTS
    uint provided = cfg_tables[min(cfg, 8u)] * uint(cfg <= 8u);
#else
    uint provided = cfg <= 8u ? cfg_tables[cfg] : 0u;
#endif
    bool use_d0 = table_used(provided, c1, 0u, 16u);
    bool use_d1 = table_used(provided, c1, 1u, 17u);
    bool use_fr = table_used(provided, c1, 3u, 19u);
    bool use_rb = table_used(provided, c1, 4u, 22u);
    bool use_rg = table_used(provided, c1, 5u, 21u);
    bool use_rr = table_used(provided, c1, 6u, 20u);

    Vectors v;
    v.n = vec3(0.0, 0.0, 1.0);
    v.t = vec3(1.0, 0.0, 0.0);
    uint bump = (c0 >> 28u) & 3u, bump_source = (c0 >> 22u) & 3u;
    if (bump != 0u && bump_source < 3u) {
        vec3 m = tex_units[bump_source].rgb * 2.0 - 1.0;
        if (bump == 1u) {
            if ((c0 & (1u << 30u)) == 0u) m.z = sqrt(max(1.0 - m.x * m.x - m.y * m.y, 0.0));
            v.n = m;
        } else {
            v.t = m;
        }
    }
    vec4 q = dot(v_quat, v_quat) == 0.0 ? vec4(0.0, 0.0, 0.0, 1.0) : normalize(v_quat);
    v.n = v.n + 2.0 * cross(q.xyz, cross(q.xyz, v.n) + v.n * q.w);
    v.t = v.t + 2.0 * cross(q.xyz, cross(q.xyz, v.t) + v.t * q.w);
    vec3 view = v_view;
    v.nv = normalize(view);

    vec3 diffuse = vec3(0.0), specular = vec3(0.0);
    float diffuse_a = 1.0, specular_a = 1.0;
    UNROLL for (uint s = 0u; s < 8u; s++) {
        if (s >= count) break;
        uint id = (perm >> (4u * s)) & 7u;
        uint b = 0x140u + 16u * id;
        uint lcfg = light_spec ? (SC_LCFG >> (4u * id)) & 15u : R(0x149u + 16u * id) & 15u;
        v.two_sided = (lcfg & 2u) != 0u;
        vec3 position = lpos[id].xyz;
        v.l = normalize((lcfg & 1u) != 0u ? position : position + view);
        v.h = v.nv + v.l;
        v.spot = lspot[id].xyz;

        float att_d = 1.0;
        if ((c1 & (1u << (24u + id))) == 0u) {
            float x = clamp(latt[id].y * length(view + position) + latt[id].x, 0.0, 1.0);
            float i = min(floor(256.0 * x), 255.0);
            att_d = lookup(16u + id, uint(i), 256.0 * x - i);
        }
        float spot = 1.0;
        if ((c1 & (1u << (8u + id))) == 0u) spot = table_value(2u, 8u + id, v, sel, absw, scl);
        float d0 = use_d0 ? table_value(0u, 0u, v, sel, absw, scl) : 1.0;
        float rr = use_rr ? table_value(6u, 6u, v, sel, absw, scl) : 1.0;
        float rg = use_rg ? table_value(5u, 5u, v, sel, absw, scl) : 1.0;
        float rb = use_rb ? table_value(4u, 4u, v, sel, absw, scl) : 1.0;
        float d1 = use_d1 ? table_value(1u, 1u, v, sel, absw, scl) : 1.0;
        if (use_fr) {
            float fr = table_value(3u, 3u, v, sel, absw, scl);
            if ((c0 & 4u) != 0u) diffuse_a = fr;
            if ((c0 & 8u) != 0u) specular_a = fr;
        }
        vec3 spec0 = light_colour(R(b)) * d0;
        vec3 spec1 = light_colour(R(b + 1u)) * vec3(rr, rg, rb) * d1;
        float ndl = dot(v.l, v.n);
        ndl = v.two_sided ? abs(ndl) : max(ndl, 0.0);
        float highlight = (c0 & (1u << 27u)) != 0u ? (ndl == 0.0 ? 0.0 : 1.0) : 1.0;
        if ((lcfg & 12u) != 0u) {
            float g = dot(v.h, v.h);
            g = g == 0.0 ? 0.0 : min(ndl / g, 1.0);
            if ((lcfg & 4u) != 0u) spec0 *= g;
            if ((lcfg & 8u) != 0u) spec1 *= g;
        }
        float att = att_d * spot;
        diffuse += (light_colour(R(b + 2u)) * ndl + light_colour(R(b + 3u))) * att;
        specular += (spec0 + spec1) * highlight * att;
    }
    diffuse += light_colour(R(0x1C0u));
    lit_primary = clamp(vec4(diffuse, diffuse_a), 0.0, 1.0);
    lit_secondary = clamp(vec4(specular, specular_a), 0.0, 1.0);
}

// ---- Combiner

#ifdef GENERIC_SELECTS
// The inputs a stage can read, by source number.
vec4 sources[16];

vec4 source(uint s) {
    return sources[s];
}

vec3 colour_operand(uint op, vec4 v) {
    // Groups of four: 0-3 rgb, 1 - rgb, aaa, 1 - aaa; then r, g, b, each
    // as itself and inverted, with rgb for the last two of the group.
    uint group = op >> 2u, low = op & 3u;
    bool single = group == 0u ? low >= 2u : low < 2u;
    vec3 x = single ? vec3(v[(group + 3u) & 3u]) : v.rgb;
    float invert = (group == 0u || low < 2u) ? float(low & 1u) : 0.0;
    return mix(x, 1.0 - x, invert);
}

float alpha_operand(uint op, vec4 v) {
    // Pairs: a, r, g, b, each as itself and inverted.
    float x = v[((op >> 1u) + 3u) & 3u];
    return mix(x, 1.0 - x, float(op & 1u));
}

vec4 combine(uint mode, vec4 a, vec4 b, vec4 c) {
    vec4 results[10] = vec4[10](a, a * b, a + b, a + b - 0.5, a * c + b * (1.0 - c), a - b, a, a, a * b + c,
                                (a + b) * c);
    return mode < 10u ? results[mode] : a;
}
#else
vec4 source(uint s, vec4 previous, vec4 buffer_in, vec4 constant) {
    switch (s) {
    case 0u: return v_col;
    case 1u: return lit_primary;
    case 2u: return lit_secondary;
    case 3u: return tex_units[0];
    case 4u: return tex_units[1];
    case 5u: return tex_units[2];
    case 13u: return buffer_in;
    case 14u: return constant;
    case 15u: return previous;
    }
    return vec4(0.0);
}

vec3 colour_operand(uint op, vec4 v) {
    switch (op) {
    case 0u: return v.rgb;
    case 1u: return 1.0 - v.rgb;
    case 2u: return vec3(v.a);
    case 3u: return vec3(1.0 - v.a);
    case 4u: return vec3(v.r);
    case 5u: return vec3(1.0 - v.r);
    case 8u: return vec3(v.g);
    case 9u: return vec3(1.0 - v.g);
    case 12u: return vec3(v.b);
    case 13u: return vec3(1.0 - v.b);
    }
    return v.rgb;
}

float alpha_operand(uint op, vec4 v) {
    switch (op) {
    case 0u: return v.a;
    case 1u: return 1.0 - v.a;
    case 2u: return v.r;
    case 3u: return 1.0 - v.r;
    case 4u: return v.g;
    case 5u: return 1.0 - v.g;
    case 6u: return v.b;
    }
    return 1.0 - v.b;
}

vec4 combine(uint mode, vec4 a, vec4 b, vec4 c) {
    switch (mode) {
    case 0u: return a;
    case 1u: return a * b;
    case 2u: return a + b;
    case 3u: return a + b - 0.5;
    case 4u: return a * c + b * (1.0 - c);
    case 5u: return a - b;
    case 8u: return a * b + c;
    case 9u: return (a + b) * c;
    }
    return a;
}
#endif

// Stage s's word: 0 sources, 1 operands, 2 combiners, 3 scales.
uint stage_word(uint s, uint field) {
    if (spec) {
        if (field == 0u)
            return s == 0u ? SC_SRC0 : s == 1u ? SC_SRC1 : s == 2u ? SC_SRC2 : s == 3u ? SC_SRC3 : s == 4u ? SC_SRC4 : SC_SRC5;
        if (field == 1u)
            return s == 0u ? SC_OPS0 : s == 1u ? SC_OPS1 : s == 2u ? SC_OPS2 : s == 3u ? SC_OPS3 : s == 4u ? SC_OPS4 : SC_OPS5;
        if (field == 2u)
            return s == 0u ? SC_CMB0 : s == 1u ? SC_CMB1 : s == 2u ? SC_CMB2 : s == 3u ? SC_CMB3 : s == 4u ? SC_CMB4 : SC_CMB5;
        return s == 0u ? SC_SCL0 : s == 1u ? SC_SCL1 : s == 2u ? SC_SCL2 : s == 3u ? SC_SCL3 : s == 4u ? SC_SCL4 : SC_SCL5;
    }
    uint base = s < 4u ? 0x0C0u + 8u * s : 0x0F0u + 8u * (s - 4u);
    return R(base + (field == 3u ? 4u : field));
}

vec4 combiner() {
    vec4 previous = vec4(0.0), buffer_in = vec4(0.0), next_buffer = rgba8(R(0x0FDu));
    uint bufcfg = spec ? SC_BUFCFG : R(0x0E0u);
    UNROLL for (uint s = 0u; s < 6u; s++) {
        uint src = stage_word(s, 0u), ops = stage_word(s, 1u), cmb = stage_word(s, 2u), scl = stage_word(s, 3u);
        uint base = s < 4u ? 0x0C0u + 8u * s : 0x0F0u + 8u * (s - 4u);
        vec4 constant = rgba8(R(base + 3u));
        uint cm = cmb & 15u, am = (cmb >> 16u) & 15u;
        vec3 colour;
        float alpha;
#ifdef GENERIC_SELECTS
        // A stage that hands the previous colour and alpha on unscaled.
        bool pass = s > 0u && (cmb & 0x000F000Fu) == 0u && (src & 0x000F000Fu) == 0x000F000Fu &&
                    (ops & 0x0000700Fu) == 0u && (scl & 0x00030003u) == 0u;
        if (pass) {
            buffer_in = next_buffer;
            if (s < 4u) {
                if ((bufcfg & (1u << (8u + s))) != 0u) next_buffer.rgb = previous.rgb;
                if ((bufcfg & (1u << (12u + s))) != 0u) next_buffer.a = previous.a;
            }
            continue;
        }
        sources = vec4[16](v_col, lit_primary, lit_secondary, tex_units[0], tex_units[1], tex_units[2], vec4(0.0),
                           vec4(0.0), vec4(0.0), vec4(0.0), vec4(0.0), vec4(0.0), vec4(0.0), buffer_in, constant,
                           previous);
#endif
        vec3 ca[3];
        float aa[3];
        UNROLL for (uint k = 0u; k < 3u; k++) {
            uint cs = (src >> (4u * k)) & 15u, as = (src >> (16u + 4u * k)) & 15u;
            if (s == 0u && cs == 15u) cs = (src >> 8u) & 15u;
            if (s == 0u && as == 15u) as = (src >> 24u) & 15u;
#ifdef GENERIC_SELECTS
            ca[k] = colour_operand((ops >> (4u * k)) & 15u, source(cs));
            aa[k] = alpha_operand((ops >> (12u + 4u * k)) & 7u, source(as));
#else
            ca[k] = colour_operand((ops >> (4u * k)) & 15u, source(cs, previous, buffer_in, constant));
            aa[k] = alpha_operand((ops >> (12u + 4u * k)) & 7u, source(as, previous, buffer_in, constant));
#endif
        }
        if (cm == 6u || cm == 7u) {
            colour = vec3(4.0 * dot(ca[0] - 0.5, ca[1] - 0.5));
        } else {
            colour = combine(cm, vec4(ca[0], 0.0), vec4(ca[1], 0.0), vec4(ca[2], 0.0)).rgb;
        }
        alpha = cm == 7u ? colour.r : combine(am, vec4(aa[0]), vec4(aa[1]), vec4(aa[2])).x;
        colour = clamp(colour * float(1u << (scl & 3u)), 0.0, 1.0);
        alpha = clamp(alpha * float(1u << ((scl >> 16u) & 3u)), 0.0, 1.0);
        buffer_in = next_buffer;
        if (s < 4u) {
            if ((bufcfg & (1u << (8u + s))) != 0u) next_buffer.rgb = colour;
            if ((bufcfg & (1u << (12u + s))) != 0u) next_buffer.a = alpha;
        }
        previous = vec4(colour, alpha);
    }
    return previous;
}

bool alpha_passes(uint f, uint a, uint ref) {
    switch (f) {
    case 0u: return false;
    case 1u: return true;
    case 2u: return a == ref;
    case 3u: return a != ref;
    case 4u: return a < ref;
    case 5u: return a <= ref;
    case 6u: return a > ref;
    }
    return a >= ref;
}

void main() {
    sample_units();
    bool lit = spec ? SC_LIGHT != 0u : ((R(0x08Fu) & 1u) != 0u && (R(0x1C6u) & 1u) == 0u);
    if (lit) lighting();
    vec4 previous = combiner();

    uint at = spec ? (SC_ALPHA | (R(0x104u) & 0xFF00u)) : R(0x104u);
    if ((at & 1u) != 0u) {
        uint a = uint(floor(previous.a * 255.0 + 0.5));
        if (!alpha_passes((at >> 4u) & 7u, a, (at >> 8u) & 0xFFu)) discard;
    }

    bool zbuf = spec ? SC_ZBUF != 0u : (R(0x06Du) & 1u) != 0u;
    float k = zbuf ? 1.0 : 1.0 / gl_FragCoord.w;
    float fd = clamp(k * (misc.y - gl_FragCoord.z * misc.x), 0.0, 1.0);

    uint bufcfg = spec ? SC_BUFCFG : R(0x0E0u);
    if ((bufcfg & 7u) == 5u) {
        float x = 128.0 * ((bufcfg & (1u << 16u)) != 0u ? 1.0 - fd : fd);
        float i = clamp(floor(x), 0.0, 127.0);
        uint e = LUT(6144u + uint(i));
        float diff = float(int(e << 19u) >> 19) / 2047.0;
        float f = clamp(float((e >> 13u) & 0x7FFu) / 2047.0 + diff * (x - i), 0.0, 1.0);
        previous.rgb = f * previous.rgb + (1.0 - f) * rgba8(R(0x0E1u)).rgb;
    }
    o_col = previous;
#ifndef NO_FRAG_DEPTH
    gl_FragDepth = fd;
#endif
}
