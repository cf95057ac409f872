// The PICA vertex program run one instruction at a time from the Prog block,
// for one vertex whose attributes lie in the Attrs block. Included by the
// interpreter's vertex shader (and by the tests' compute form of it, which
// writes the same outputs to a buffer).

layout(set = 0, binding = 5, std140) uniform VsDraw {
    vec4 c[96];
    uvec4 ib;    // x bool uniforms, y entry point, z output mask, w output count
    uvec4 iu;    // integer uniforms
    uvec4 perm;  // x, y input permutation, z attributes, w first attribute
    uvec4 omap[2];
    uvec4 fa[12];
    vec4 fdef[12];
    vec4 xf;  // scale x, scale y, offset x, offset y
};
layout(set = 0, binding = 6, std430) readonly buffer Prog {
    uint prog[4096];
    uint swz[128];
};
layout(set = 0, binding = 7, std430) readonly buffer Attrs {
    vec4 attrs[];
};

// Bodies nest 8 deep below the top level, as on the CPU: a ninth level is
// not run and ends the program.
const uint stack_limit = 8u;

vec4 vin[16];
vec4 vout[16];
vec4 vtmp[16];
int a0x = 0, a0y = 0, aL = 0;
bool cx = false, cy = false;

struct Frame {
    uint start, final_addr, ret, count;
    int incr;
    bool loop, call;
};
Frame stack_f[8];
uint depth = 0u;

// False when the body would nest too deep (the program then ends).
bool push(uint start, uint final_addr, uint ret, uint count, int incr, bool loop, bool call) {
    if (depth >= stack_limit) return false;
    stack_f[depth] = Frame(start, final_addr, ret, count, incr, loop, call);
    depth++;
    return true;
}

// 0 when either factor is 0 (0 x infinity and 0 x NaN too).
float pmul(float a, float b) {
    precise float p = a * b;
    return (a == 0.0 || b == 0.0) ? 0.0 : p;
}

// Toward zero; NaN and values outside the int range give its lowest value.
int to_int(float x) {
    return (x >= -2147483648.0 && x < 2147483648.0) ? int(x) : int(0x80000000u);
}

vec4 read_source(uint index, uint rel) {
    if (index < 0x10u) return vin[index];
    if (index < 0x20u) return vtmp[index - 0x10u];
    int off = rel == 1u ? a0x : rel == 2u ? a0y : rel == 3u ? aL : 0;
    int u = int(index) - 0x20 + off;
    if (u < 0 || u > 95) return vec4(1.0);
    return c[u];
}

// Swizzle (bits 6-7 pick x, 4-5 y, 2-3 z, 0-1 w) and negation.
vec4 operand(uint index, uint rel, uint sel, bool neg) {
    vec4 v = read_source(index, rel);
    vec4 o = vec4(v[(sel >> 6u) & 3u], v[(sel >> 4u) & 3u], v[(sel >> 2u) & 3u], v[sel & 3u]);
    return neg ? -o : o;
}

void write_dest(uint dest, uint mask, vec4 value) {
    vec4 d = dest < 0x10u ? vout[dest] : vtmp[(dest - 0x10u) & 15u];
    if ((mask & 8u) != 0u) d.x = value.x;
    if ((mask & 4u) != 0u) d.y = value.y;
    if ((mask & 2u) != 0u) d.z = value.z;
    if ((mask & 1u) != 0u) d.w = value.w;
    if (dest < 0x10u) {
        vout[dest] = d;
    } else {
        vtmp[(dest - 0x10u) & 15u] = d;
    }
}

bool compare_op(uint op, float a, float b) {
    switch (op) {
    case 0u: return a == b;
    case 1u: return a != b;
    case 2u: return a < b;
    case 3u: return a <= b;
    case 4u: return a > b;
    case 5u: return a >= b;
    }
    return false;
}

bool condition(uint w) {
    bool rx = ((w >> 25u) & 1u) != 0u, ry = ((w >> 24u) & 1u) != 0u;
    bool x_ok = cx == rx, y_ok = cy == ry;
    switch ((w >> 22u) & 3u) {
    case 0u: return x_ok || y_ok;
    case 1u: return x_ok && y_ok;
    case 2u: return x_ok;
    }
    return y_ok;
}

bool bool_uniform(uint w) {
    return ((ib.x >> ((w >> 22u) & 0xFu)) & 1u) != 0u;
}

vec4 sge(vec4 a, vec4 b) {
    return vec4(a.x >= b.x ? 1.0 : 0.0, a.y >= b.y ? 1.0 : 0.0, a.z >= b.z ? 1.0 : 0.0, a.w >= b.w ? 1.0 : 0.0);
}

vec4 slt(vec4 a, vec4 b) {
    return vec4(a.x < b.x ? 1.0 : 0.0, a.y < b.y ? 1.0 : 0.0, a.z < b.z ? 1.0 : 0.0, a.w < b.w ? 1.0 : 0.0);
}

// Rounds down; a zero is kept as it is, sign and all (chosen on the bits:
// some compilers treat the zeros as one value).
vec4 flr(vec4 a) {
    uvec4 b = floatBitsToUint(a), f = floatBitsToUint(floor(a));
    bvec4 zero = equal(b & uvec4(0x7FFFFFFFu), uvec4(0u));
    return uintBitsToFloat(uvec4(zero.x ? b.x : f.x, zero.y ? b.y : f.y, zero.z ? b.z : f.z, zero.w ? b.w : f.w));
}

float dot3(vec4 a, vec4 b) {
    precise float s = (pmul(a.x, b.x) + pmul(a.y, b.y)) + pmul(a.z, b.z);
    return s;
}

void arith(uint w, uint opc) {
    uint d = swz[w & 0x7Fu];
    uint dest = (w >> 21u) & 0x1Fu, rel = (w >> 19u) & 3u;
    bool inverted = opc >= 0x18u && opc <= 0x1Bu;
    uint s1 = inverted ? (w >> 14u) & 0x1Fu : (w >> 12u) & 0x7Fu;
    uint s2 = inverted ? (w >> 7u) & 0x7Fu : (w >> 7u) & 0x1Fu;
    vec4 a = operand(s1, inverted ? 0u : rel, (d >> 5u) & 0xFFu, (d & 0x10u) != 0u);
    vec4 b = operand(s2, inverted ? rel : 0u, (d >> 14u) & 0xFFu, (d & 0x2000u) != 0u);
    uint mask = d & 0xFu;
    precise vec4 res;
    switch (opc) {
    case 0x00u: res = a + b; break;
    case 0x01u: res = vec4(dot3(a, b)); break;
    case 0x02u: {
        precise float s = dot3(a, b) + pmul(a.w, b.w);
        res = vec4(s);
        break;
    }
    case 0x03u:
    case 0x18u: {
        precise float s = dot3(a, b) + b.w;
        res = vec4(s);
        break;
    }
    case 0x04u:
    case 0x19u: res = vec4(1.0, pmul(a.y, b.y), a.z, b.w); break;
    case 0x05u: res = vec4(exp2(a.x)); break;
    case 0x06u: res = vec4(log2(a.x)); break;
    case 0x07u: {
        const float lim = uintBitsToFloat(0x42FFFE01u);
        float w4 = a.w > lim ? lim : a.w < -lim ? -lim : a.w;
        res = vec4(a.x > 0.0 ? a.x : 0.0, a.y > 0.0 ? a.y : 0.0, a.z, w4);
        cx = a.x >= 0.0;
        cy = a.y >= 0.0;
        break;
    }
    case 0x08u: res = vec4(pmul(a.x, b.x), pmul(a.y, b.y), pmul(a.z, b.z), pmul(a.w, b.w)); break;
    case 0x09u:
    case 0x1Au: res = sge(a, b); break;
    case 0x0Au:
    case 0x1Bu: res = slt(a, b); break;
    case 0x0Bu: res = flr(a); break;
    case 0x0Cu: res = vec4(a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y, a.z > b.z ? a.z : b.z, a.w > b.w ? a.w : b.w); break;
    case 0x0Du: res = vec4(a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, a.z < b.z ? a.z : b.z, a.w < b.w ? a.w : b.w); break;
    case 0x0Eu: res = vec4(1.0 / a.x); break;
    case 0x0Fu: res = vec4(1.0 / sqrt(a.x)); break;
    case 0x12u:
        if ((mask & 8u) != 0u) a0x = to_int(a.x);
        if ((mask & 4u) != 0u) a0y = to_int(a.y);
        return;
    case 0x13u: res = a; break;
    case 0x2Eu:
    case 0x2Fu:
        cx = compare_op((w >> 24u) & 7u, a.x, b.x);
        cy = compare_op((w >> 21u) & 7u, a.y, b.y);
        return;
    default: return;
    }
    write_dest(dest, mask, res);
}

void mad(uint w, uint opc) {
    uint d = swz[w & 0x1Fu];
    uint dest = (w >> 24u) & 0x1Fu, rel = (w >> 22u) & 3u;
    uint s1 = (w >> 17u) & 0x1Fu;
    bool madi = opc < 0x38u;
    uint s2 = madi ? (w >> 12u) & 0x1Fu : (w >> 10u) & 0x7Fu;
    uint s3 = madi ? (w >> 5u) & 0x7Fu : (w >> 5u) & 0x1Fu;
    vec4 a = operand(s1, 0u, (d >> 5u) & 0xFFu, (d & 0x10u) != 0u);
    vec4 b = operand(s2, madi ? 0u : rel, (d >> 14u) & 0xFFu, (d & 0x2000u) != 0u);
    vec4 cc = operand(s3, madi ? rel : 0u, (d >> 23u) & 0xFFu, (d & 0x400000u) != 0u);
    precise vec4 res = vec4(pmul(a.x, b.x), pmul(a.y, b.y), pmul(a.z, b.z), pmul(a.w, b.w)) + cc;
    write_dest(dest, d & 0xFu, res);
}

// One step of the program at pc: false when the program has ended.
bool step(inout uint pc) {
    while (depth > 0u && stack_f[depth - 1u].final_addr == pc) {
        Frame f = stack_f[depth - 1u];
        if (f.loop) {
            aL += f.incr;
            if (f.count > 0u) {
                stack_f[depth - 1u].count = f.count - 1u;
                pc = f.start;
                break;
            }
        }
        pc = f.ret;
        depth--;
    }
    if (pc >= 4096u) return false;
    uint w = prog[pc];
    uint opc = w >> 26u;
    uint next = pc + 1u;
    if (opc < 0x20u || opc == 0x2Eu || opc == 0x2Fu) {
        arith(w, opc);
        pc = next;
        return true;
    }
    if (opc >= 0x30u) {
        mad(w, opc);
        pc = next;
        return true;
    }
    uint dst = (w >> 10u) & 0xFFFu, num = w & 0xFFu;
    switch (opc) {
    case 0x22u: return false;
    case 0x20u:
    case 0x23u: {
        if (opc == 0x23u && !condition(w)) {
            pc = next;
            break;
        }
        // It leaves the innermost loop, or only the innermost call when that
        // comes first; at the top level it ends the program.
        while (depth > 0u && !stack_f[depth - 1u].loop && !stack_f[depth - 1u].call) depth--;
        if (depth == 0u) return false;
        pc = stack_f[depth - 1u].ret;
        depth--;
        break;
    }
    case 0x24u:
    case 0x25u:
    case 0x26u: {
        bool go = opc == 0x24u || (opc == 0x25u ? condition(w) : bool_uniform(w));
        if (go) {
            if (!push(dst, dst + num, next, 0u, 0, false, true)) return false;
            pc = dst;
        } else {
            pc = next;
        }
        break;
    }
    case 0x27u:
    case 0x28u: {
        bool t = opc == 0x27u ? bool_uniform(w) : condition(w);
        if (t) {
            if (!push(0u, dst, dst + num, 0u, 0, false, false)) return false;
            pc = next;
        } else {
            if (!push(0u, dst + num, dst + num, 0u, 0, false, false)) return false;
            pc = dst;
        }
        break;
    }
    case 0x29u: {
        uint i = iu[(w >> 22u) & 3u];
        aL = int((i >> 8u) & 0xFFu);
        int incr = int(i << 8u) >> 24;
        if (!push(next, dst + 1u, dst + 1u, i & 0xFFu, incr, true, false)) return false;
        pc = next;
        break;
    }
    case 0x2Cu: pc = condition(w) ? dst : next; break;
    case 0x2Du: pc = bool_uniform(w) != ((num & 1u) != 0u) ? dst : next; break;
    default: pc = next; break;
    }
    return true;
}

// Runs the program; the outputs stay in vout.
void pica_vs_run(uint vertex) {
    for (uint i = 0u; i < 16u; i++) {
        vin[i] = vec4(0, 0, 0, 1);
        vout[i] = vec4(0);
        vtmp[i] = vec4(0);
    }
    uint n = min(perm.z, 12u);
    for (uint a = 0u; a < n; a++) {
        uint p = a < 8u ? (perm.x >> (4u * a)) & 0xFu : (perm.y >> (4u * (a - 8u))) & 0xFu;
        vin[p] = attrs[perm.w + vertex * n + a];
    }
    uint pc = ib.y & 0xFFFFu;
    // The step bound as 256 runs of 256 steps: some drivers cut a single
    // loop off after 65,535 passes.
    bool running = true;
    for (uint outer = 0u; outer < 256u && running; outer++) {
        for (uint inner = 0u; inner < 256u && running; inner++) {
            running = step(pc);
        }
    }
}

float sem[24];

void map_semantic(uint m, uint shift, float value) {
    uint k = (m >> shift) & 0x1Fu;
    if (k < 24u) sem[k] = value;
}

// Output register i, when its mask bit is set, takes the next output map
// word (while there are any left).
void map_register(uint i, inout uint o) {
    if ((ib.z & (1u << i)) == 0u || o >= (ib.w & 7u)) return;
    uint m = omap[o >> 2u][o & 3u];
    map_semantic(m, 0u, vout[i].x);
    map_semantic(m, 8u, vout[i].y);
    map_semantic(m, 16u, vout[i].z);
    map_semantic(m, 24u, vout[i].w);
    o++;
}

// The run's outputs as the vertex stage hands them on: the clip position
// (the view's adjustment applied, z negated) and the five varyings.
void pica_vs_outputs(out vec4 pos, out vec4 col, out vec4 uv01, out vec3 uv2tw, out vec4 quat, out vec3 view) {
    // 0, but position w and colour alpha 1.
    sem = float[24](0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0,
                    0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
    // Written out, not looped: a driver may cap the loop passes of a whole
    // invocation, which a program at its step bound has used up.
    uint o = 0u;
    map_register(0u, o);
    map_register(1u, o);
    map_register(2u, o);
    map_register(3u, o);
    map_register(4u, o);
    map_register(5u, o);
    map_register(6u, o);
    map_register(7u, o);
    map_register(8u, o);
    map_register(9u, o);
    map_register(10u, o);
    map_register(11u, o);
    map_register(12u, o);
    map_register(13u, o);
    map_register(14u, o);
    map_register(15u, o);
    float s[24] = sem;
    // An offset of 0 adds nothing, even to an infinite or NaN w (and keeps
    // a zero's sign).
    precise float sx = s[0] * xf.x, sy = s[1] * xf.y;
    precise float ox = sx + s[3] * xf.z, oy = sy + s[3] * xf.w;
    float px = xf.z == 0.0 ? sx : ox;
    float py = xf.w == 0.0 ? sy : oy;
    pos = vec4(px, py, -s[2], s[3]);
    vec4 a = abs(vec4(s[8], s[9], s[10], s[11]));
    col = vec4(a.x < 1.0 ? a.x : 1.0, a.y < 1.0 ? a.y : 1.0, a.z < 1.0 ? a.z : 1.0, a.w < 1.0 ? a.w : 1.0);
    uv01 = vec4(s[12], s[13], s[14], s[15]);
    uv2tw = vec3(s[22], s[23], s[16]);
    quat = vec4(s[4], s[5], s[6], s[7]);
    view = vec3(s[18], s[19], s[20]);
}
