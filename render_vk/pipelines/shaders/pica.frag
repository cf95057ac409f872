#version 450
// The PICA200's fragment pipeline: texture units with border emulation,
// fragment lighting from the lighting tables, the six combiner stages with
// the combiner buffer, the alpha test, the PICA depth value and fog.
//
// A specialised pipeline (SC_ON = 1) takes every state word from its
// constants, so the driver folds the stages, units and lights a material
// does not use; a generic one (SC_ON = 0) reads the same words from the
// register copy in the Draw block, so that one pipeline draws any material
// while its own is compiled. Built twice: with a depth output, and with
// NO_FRAG_DEPTH for the plain depth mapping, where the rasterised depth is
// already the PICA's and the GPU may test depth before the program runs.

layout(location = 0) in vec4 v_col;
layout(location = 1) in vec4 v_uv01;
layout(location = 2) in vec3 v_uv2tw;
layout(location = 3) in vec4 v_quat;
layout(location = 4) in vec3 v_view;
layout(location = 0) out vec4 o_col;

layout(set = 0, binding = 0, std140) uniform Draw {
    uvec4 r[104];  // registers 0x040-0x1DF
    vec4 lpos[8];
    vec4 lspot[8];
    vec4 latt[8];
    vec4 misc;  // x depth scale, y depth offset
};
layout(set = 0, binding = 1, std430) readonly buffer Lut {
    uint lut[];  // 24 x 256 lighting entries, then 128 fog entries
};
layout(set = 0, binding = 2) uniform sampler2D tex0;
layout(set = 0, binding = 3) uniform sampler2D tex1;
layout(set = 0, binding = 4) uniform sampler2D tex2;

layout(constant_id = 0) const uint SC_ON = 0;
layout(constant_id = 1) const uint SC_SRC0 = 0;
layout(constant_id = 2) const uint SC_SRC1 = 0;
layout(constant_id = 3) const uint SC_SRC2 = 0;
layout(constant_id = 4) const uint SC_SRC3 = 0;
layout(constant_id = 5) const uint SC_SRC4 = 0;
layout(constant_id = 6) const uint SC_SRC5 = 0;
layout(constant_id = 7) const uint SC_OPS0 = 0;
layout(constant_id = 8) const uint SC_OPS1 = 0;
layout(constant_id = 9) const uint SC_OPS2 = 0;
layout(constant_id = 10) const uint SC_OPS3 = 0;
layout(constant_id = 11) const uint SC_OPS4 = 0;
layout(constant_id = 12) const uint SC_OPS5 = 0;
layout(constant_id = 13) const uint SC_CMB0 = 0;
layout(constant_id = 14) const uint SC_CMB1 = 0;
layout(constant_id = 15) const uint SC_CMB2 = 0;
layout(constant_id = 16) const uint SC_CMB3 = 0;
layout(constant_id = 17) const uint SC_CMB4 = 0;
layout(constant_id = 18) const uint SC_CMB5 = 0;
layout(constant_id = 19) const uint SC_SCL0 = 0;
layout(constant_id = 20) const uint SC_SCL1 = 0;
layout(constant_id = 21) const uint SC_SCL2 = 0;
layout(constant_id = 22) const uint SC_SCL3 = 0;
layout(constant_id = 23) const uint SC_SCL4 = 0;
layout(constant_id = 24) const uint SC_SCL5 = 0;
layout(constant_id = 25) const uint SC_BUFCFG = 0;
layout(constant_id = 26) const uint SC_ALPHA = 0;
layout(constant_id = 27) const uint SC_TEXEN = 0;
layout(constant_id = 28) const uint SC_LIGHT = 0;
layout(constant_id = 29) const uint SC_ZBUF = 0;
layout(constant_id = 30) const uint SC_LC0 = 0;
layout(constant_id = 31) const uint SC_LC1 = 0;
layout(constant_id = 32) const uint SC_LNUM = 0;
layout(constant_id = 33) const uint SC_LPERM = 0;
layout(constant_id = 34) const uint SC_LABS = 0;
layout(constant_id = 35) const uint SC_LIN = 0;
layout(constant_id = 36) const uint SC_LSCL = 0;
layout(constant_id = 37) const uint SC_LCFG = 0;

const bool spec = SC_ON != 0u;
// Lighting from the constants only when the key carries it.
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
    if ((en & (1u << u)) == 0u) return vec4(0, 0, 0, 1);
    bool bs, bt;
    if (spec) {
        bs = (SC_TEXEN & (1u << (16u + 2u * u))) != 0u;
        bt = (SC_TEXEN & (1u << (17u + 2u * u))) != 0u;
    } else {
        bs = ((param >> 12u) & 7u) == 1u;
        bt = ((param >> 8u) & 7u) == 1u;
    }
    if ((bs && (uv.x < 0.0 || uv.x > 1.0)) || (bt && (uv.y < 0.0 || uv.y > 1.0))) return rgba8(border);
    return texture(s, uv);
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

vec4 lit_primary = vec4(0), lit_secondary = vec4(0);

float lut_entry(uint l, uint i, float d) {
    uint e = lut[256u * l + i];
    float value = float(e & 0xFFFu) / 4095.0;
    float diff = float((e >> 12u) & 0x7FFu) / 2047.0;
    if ((e & (1u << 23u)) != 0u) diff = -diff;
    return value + diff * d;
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

struct LightVectors {
    vec3 normal, tangent, nview, lv, half_v, spot;
    bool two_sided;
};

float lut_value(uint n, uint l, LightVectors v, uint sel, uint absw, uint scl) {
    uint input_sel = (sel >> (4u * n)) & 7u;
    float x;
    switch (input_sel) {
    case 0u: x = dot(v.normal, normalize(v.half_v)); break;
    case 1u: x = dot(v.nview, normalize(v.half_v)); break;
    case 2u: x = dot(v.normal, v.nview); break;
    case 3u: x = dot(v.lv, v.normal); break;
    case 4u: x = dot(v.lv, v.spot); break;
    case 5u: x = dot(normalize(v.half_v - v.normal * dot(v.normal, v.half_v)), v.tangent); break;
    default: x = 0.0; break;
    }
    uint i;
    float d;
    // An input past the table's range (a normal kept unnormalised, a long
    // spot direction) reads the table's end, not the end's difference run on
    // past it; one that is not a number reads its start.
    if ((absw & (1u << (1u + 4u * n))) == 0u) {
        x = v.two_sided ? abs(x) : x;
        x = x > 0.0 ? min(x, 1.0) : 0.0;
        float f = clamp(floor(x * 256.0), 0.0, 255.0);
        i = uint(f);
        d = x * 256.0 - f;
    } else {
        x = x >= -1.0 ? min(x, 1.0) : -1.0;
        float f = clamp(floor(x * 128.0), -128.0, 127.0);
        i = uint(int(f)) & 0xFFu;
        d = x * 128.0 - f;
    }
    return lut_entry(l, i, d) * lut_scale((scl >> (4u * n)) & 7u);
}

const uint cfg_luts[9] = uint[9](0x41u, 0x48u, 0x43u, 0x0Bu, 0x73u, 0x79u, 0x4Bu, 0x4Bu, 0x7Bu);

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
    uint cfg = (c0 >> 4u) & 0xFu;
    uint provided = cfg <= 8u ? cfg_luts[cfg] : 0u;
    bool use_d0 = (provided & 0x01u) != 0u && (c1 & (1u << 16u)) == 0u;
    bool use_d1 = (provided & 0x02u) != 0u && (c1 & (1u << 17u)) == 0u;
    bool use_fr = (provided & 0x08u) != 0u && (c1 & (1u << 19u)) == 0u;
    bool use_rb = (provided & 0x10u) != 0u && (c1 & (1u << 22u)) == 0u;
    bool use_rg = (provided & 0x20u) != 0u && (c1 & (1u << 21u)) == 0u;
    bool use_rr = (provided & 0x40u) != 0u && (c1 & (1u << 20u)) == 0u;

    LightVectors v;
    v.normal = vec3(0, 0, 1);
    v.tangent = vec3(1, 0, 0);
    uint bump = (c0 >> 28u) & 3u, bump_sel = (c0 >> 22u) & 3u;
    if (bump != 0u && bump_sel < 3u) {
        vec3 m = tex_units[bump_sel].rgb * 2.0 - 1.0;
        if (bump == 1u) {
            if ((c0 & (1u << 30u)) == 0u) m.z = sqrt(max(1.0 - m.x * m.x - m.y * m.y, 0.0));
            v.normal = m;
        } else {
            v.tangent = m;
        }
    }
    vec4 q = dot(v_quat, v_quat) == 0.0 ? vec4(0, 0, 0, 1) : normalize(v_quat);
    v.normal = v.normal + 2.0 * cross(q.xyz, cross(q.xyz, v.normal) + q.w * v.normal);
    v.tangent = v.tangent + 2.0 * cross(q.xyz, cross(q.xyz, v.tangent) + q.w * v.tangent);
    vec3 view = v_view;
    v.nview = normalize(view);

    vec3 diffuse = vec3(0), specular = vec3(0);
    float diffuse_a = 1.0, specular_a = 1.0;
    for (uint k = 0u; k < 8u; k++) {
        if (k >= count) break;
        uint id = (perm >> (4u * k)) & 7u;
        uint b = 0x140u + 0x10u * id;
        uint lcfg = light_spec ? (SC_LCFG >> (4u * id)) & 0xFu : R(0x149u + 0x10u * id) & 0xFu;
        bool directional = (lcfg & 1u) != 0u;
        v.two_sided = (lcfg & 2u) != 0u;
        vec3 position = lpos[id].xyz;
        v.lv = normalize(directional ? position : position + view);
        v.half_v = v.nview + v.lv;
        v.spot = lspot[id].xyz;

        float attenuation = 1.0;
        if ((c1 & (1u << (24u + id))) == 0u) {
            float dist = length(view + position);
            float s = clamp(latt[id].y * dist + latt[id].x, 0.0, 1.0);
            float fi = min(floor(s * 256.0), 255.0);
            attenuation = lut_entry(16u + id, uint(fi), s * 256.0 - fi);
        }
        float spot = 1.0;
        if ((c1 & (1u << (8u + id))) == 0u) spot = lut_value(2u, 8u + id, v, sel, absw, scl);
        float d0 = use_d0 ? lut_value(0u, 0u, v, sel, absw, scl) : 1.0;
        float rr = use_rr ? lut_value(6u, 6u, v, sel, absw, scl) : 1.0;
        float rg = use_rg ? lut_value(5u, 5u, v, sel, absw, scl) : 1.0;
        float rb = use_rb ? lut_value(4u, 4u, v, sel, absw, scl) : 1.0;
        float d1 = use_d1 ? lut_value(1u, 1u, v, sel, absw, scl) : 1.0;
        if (use_fr) {
            float fr = lut_value(3u, 3u, v, sel, absw, scl);
            if ((c0 & 4u) != 0u) diffuse_a = fr;
            if ((c0 & 8u) != 0u) specular_a = fr;
        }
        vec3 spec0 = light_colour(R(b)) * d0;
        vec3 spec1 = light_colour(R(b + 1u)) * vec3(rr, rg, rb) * d1;
        float nl = dot(v.lv, v.normal);
        nl = v.two_sided ? abs(nl) : max(nl, 0.0);
        float clamp_hl = (c0 & (1u << 27u)) != 0u ? (nl == 0.0 ? 0.0 : 1.0) : 1.0;
        if ((lcfg & 0xCu) != 0u) {
            float h = dot(v.half_v, v.half_v);
            float g = h == 0.0 ? 0.0 : min(nl / h, 1.0);
            if ((lcfg & 4u) != 0u) spec0 *= g;
            if ((lcfg & 8u) != 0u) spec1 *= g;
        }
        float att = attenuation * spot;
        diffuse += (light_colour(R(b + 2u)) * nl + light_colour(R(b + 3u))) * att;
        specular += (spec0 + spec1) * clamp_hl * att;
    }
    diffuse += light_colour(R(0x1C0u));
    lit_primary = clamp(vec4(diffuse, diffuse_a), 0.0, 1.0);
    lit_secondary = clamp(vec4(specular, specular_a), 0.0, 1.0);
}

// ---- Combiner

vec4 source(uint s, vec4 previous, vec4 buffer_c, vec4 constant) {
    switch (s) {
    case 0u: return v_col;
    case 1u: return lit_primary;
    case 2u: return lit_secondary;
    case 3u: return tex_units[0];
    case 4u: return tex_units[1];
    case 5u: return tex_units[2];
    case 13u: return buffer_c;
    case 14u: return constant;
    case 15u: return previous;
    }
    return vec4(0);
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

vec3 combine_colour(uint mode, vec3 a, vec3 b, vec3 c) {
    switch (mode) {
    case 0u: return a;
    case 1u: return a * b;
    case 2u: return a + b;
    case 3u: return a + b - 0.5;
    case 4u: return a * c + b * (1.0 - c);
    case 5u: return a - b;
    case 6u:
    case 7u: return vec3(4.0 * dot(a - 0.5, b - 0.5));
    case 8u: return a * b + c;
    case 9u: return (a + b) * c;
    }
    return a;
}

float combine_alpha(uint mode, float a, float b, float c) {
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

uint stage_word(uint s, uint field) {
    if (spec) {
        if (field == 0u) return s == 0u ? SC_SRC0 : s == 1u ? SC_SRC1 : s == 2u ? SC_SRC2 : s == 3u ? SC_SRC3 : s == 4u ? SC_SRC4 : SC_SRC5;
        if (field == 1u) return s == 0u ? SC_OPS0 : s == 1u ? SC_OPS1 : s == 2u ? SC_OPS2 : s == 3u ? SC_OPS3 : s == 4u ? SC_OPS4 : SC_OPS5;
        if (field == 2u) return s == 0u ? SC_CMB0 : s == 1u ? SC_CMB1 : s == 2u ? SC_CMB2 : s == 3u ? SC_CMB3 : s == 4u ? SC_CMB4 : SC_CMB5;
        return s == 0u ? SC_SCL0 : s == 1u ? SC_SCL1 : s == 2u ? SC_SCL2 : s == 3u ? SC_SCL3 : s == 4u ? SC_SCL4 : SC_SCL5;
    }
    uint base = s < 4u ? 0x0C0u + 8u * s : 0x0F0u + 8u * (s - 4u);
    return R(base + (field == 3u ? 4u : field));
}

vec4 combiner() {
    vec4 previous = vec4(0), buffer_c = vec4(0), next_buffer = rgba8(R(0x0FDu));
    uint bufcfg = spec ? SC_BUFCFG : R(0x0E0u);
    for (uint s = 0u; s < 6u; s++) {
        uint src = stage_word(s, 0u), ops = stage_word(s, 1u), mode = stage_word(s, 2u), scl = stage_word(s, 3u);
        uint base = s < 4u ? 0x0C0u + 8u * s : 0x0F0u + 8u * (s - 4u);
        vec4 constant = rgba8(R(base + 3u));
        vec3 ca[3];
        float aa[3];
        for (uint k = 0u; k < 3u; k++) {
            uint cs = (src >> (4u * k)) & 0xFu, as = (src >> (16u + 4u * k)) & 0xFu;
            if (s == 0u && cs == 15u) cs = (src >> 8u) & 0xFu;
            if (s == 0u && as == 15u) as = (src >> 24u) & 0xFu;
            ca[k] = colour_operand((ops >> (4u * k)) & 0xFu, source(cs, previous, buffer_c, constant));
            aa[k] = alpha_operand((ops >> (12u + 4u * k)) & 7u, source(as, previous, buffer_c, constant));
        }
        uint cm = mode & 0xFu, am = (mode >> 16u) & 0xFu;
        vec3 colour = combine_colour(cm, ca[0], ca[1], ca[2]);
        float alpha = cm == 7u ? colour.r : combine_alpha(am, aa[0], aa[1], aa[2]);
        colour = clamp(colour * float(1u << (scl & 3u)), 0.0, 1.0);
        alpha = clamp(alpha * float(1u << ((scl >> 16u) & 3u)), 0.0, 1.0);
        previous = vec4(colour, alpha);
        buffer_c = next_buffer;
        if (s < 4u) {
            if ((bufcfg & (1u << (8u + s))) != 0u) next_buffer.rgb = colour;
            if ((bufcfg & (1u << (12u + s))) != 0u) next_buffer.a = alpha;
        }
    }
    return previous;
}

bool compare(uint f, uint a, uint ref) {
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
    vec4 colour = combiner();

    uint at = spec ? (SC_ALPHA | (R(0x104u) & 0xFF00u)) : R(0x104u);
    if ((at & 1u) != 0u) {
        uint a = uint(floor(colour.a * 255.0 + 0.5));
        if (!compare((at >> 4u) & 7u, a, (at >> 8u) & 0xFFu)) discard;
    }

    bool zbuf = spec ? SC_ZBUF != 0u : (R(0x06Du) & 1u) != 0u;
    float depth = clamp((zbuf ? 1.0 : 1.0 / gl_FragCoord.w) * (misc.y - gl_FragCoord.z * misc.x), 0.0, 1.0);

    uint bufcfg = spec ? SC_BUFCFG : R(0x0E0u);
    if ((bufcfg & 7u) == 5u) {
        float f = ((bufcfg & (1u << 16u)) != 0u ? 1.0 - depth : depth) * 128.0;
        float fi = clamp(floor(f), 0.0, 127.0);
        uint e = lut[6144u + uint(fi)];
        float value = float((e >> 13u) & 0x7FFu) / 2047.0;
        float diff = float(int(e << 19u) >> 19) / 2047.0;
        float factor = clamp(value + diff * (f - fi), 0.0, 1.0);
        colour.rgb = factor * colour.rgb + (1.0 - factor) * rgba8(R(0x0E1u)).rgb;
    }
    o_col = colour;
#ifndef NO_FRAG_DEPTH
    gl_FragDepth = depth;
#endif
}
