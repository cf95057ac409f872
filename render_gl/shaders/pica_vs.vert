#version 450
// The PICA vertex program interpreted on the GPU, one instruction at a time,
// for draws whose program has no translated shader (yet): the program words
// and operand descriptors from prog_buf, the vertex's input attributes from
// attr_buf, the uniforms and the output map from the VsDraw block. Hands on
// the same varyings as the pass-through program. With VULKAN defined the
// buffers are storage buffers.

#ifndef VULKAN
// Exact arithmetic where the driver has it: without precise a compiler may
// fuse a multiply and an add or turn a compare-and-select into a max that
// drops NaNs.
#extension GL_ARB_gpu_shader5 : enable
#endif
#if !defined(VULKAN) && !defined(GL_ARB_gpu_shader5)
#define precise
#endif

#ifdef VULKAN
#define VARYING(n) layout(location = n)
#define CLIP_Z(z, w) (z)
#define VS_BLOCK layout(set = 0, binding = 5, std140) uniform VsDraw
layout(set = 0, binding = 6, std430) readonly buffer Prog {
    uint prog_words[4096 + 128];
};
layout(set = 0, binding = 7, std430) readonly buffer Attrs {
    vec4 attr_texels[];
};
#define PROG(i) prog_words[i]
#define ATTR(i) attr_texels[i]
#else
#define VS_BLOCK layout(std140) uniform VsDraw
uniform usamplerBuffer prog_buf;
uniform samplerBuffer attr_buf;
#define PROG(i) texelFetch(prog_buf, int(i)).x
#define ATTR(i) texelFetch(attr_buf, int(i))
#endif

VS_BLOCK {
    vec4 c[96];  // float uniforms
    uvec4 ib;  // x bool uniforms, y entry point, z output mask, w output count
    uvec4 iu;  // integer uniforms
    uvec4 perm;  // x, y input permutation, z attributes, w first attribute texel
    uvec4 omap[2];  // output map
    uvec4 fa_[12];  // translated programs' attribute fetch (unused here)
    vec4 fdef_[12];
    vec4 xf;  // view adjustment: x scale, y scale, x offset, y offset
};

VARYING(0) out vec4 v_col;
VARYING(1) out vec4 v_uv01;
VARYING(2) out vec3 v_uv2tw;
VARYING(3) out vec4 v_quat;
VARYING(4) out vec3 v_view;

vec4 vin[16];
vec4 vout[16];
vec4 vtmp[16];
int a0x = 0, a0y = 0, aL = 0;
bool cx = false, cy = false;

struct Frame {
    uint start, final_pc, ret, count;
    int incr;
    bool loop, call;
};
// The call stack of 8 entries, as bodies nest 8 deep below the top level on
// the CPU: the top one in its own variables (an empty stack's final pc
// matches no pc), the ones below it in frames.
const Frame no_frame = Frame(0u, 0xFFFFFFFFu, 0u, 0u, 0, false, false);
Frame top = no_frame;
Frame frames[7];
uint depth = 0u;

// False when the body would nest a ninth level deep: the program then ends.
bool push(uint start, uint final_pc, uint ret, uint count, int incr, bool loop, bool call) {
    if (depth >= 8u) return false;
    if (depth > 0u) frames[depth - 1u] = top;
    top = Frame(start, final_pc, ret, count, incr, loop, call);
    depth++;
    return true;
}

void pop() {
    depth--;
    top = depth > 0u ? frames[depth - 1u] : no_frame;
}

// 0 when either factor is 0 (0 x infinity too).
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
    int offset = rel == 1u ? a0x : rel == 2u ? a0y : rel == 3u ? aL : 0;
    int u = int(index) - 0x20 + offset;
    if (u < 0 || u > 95) return vec4(1.0);
    return c[u];
}

// Components (sel >> 6) & 3, (sel >> 4) & 3, (sel >> 2) & 3, sel & 3, then
// the negation.
vec4 operand(uint index, uint rel, uint sel, bool negate) {
    vec4 v = read_source(index, rel);
    vec4 o = vec4(v[(sel >> 6u) & 3u], v[(sel >> 4u) & 3u], v[(sel >> 2u) & 3u], v[sel & 3u]);
    return negate ? -o : o;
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

// No switch statements on the run's path: a compiler may make a switch a
// loop of one pass, and a driver may cap the loop passes of a whole
// invocation (llvmpipe at 65535).

bool compare(uint op, float a, float b) {
    if (op == 0u) return a == b;
    if (op == 1u) return a != b;
    if (op == 2u) return a < b;
    if (op == 3u) return a <= b;
    if (op == 4u) return a > b;
    if (op == 5u) return a >= b;
    return false;
}

bool condition(uint w) {
    bool x_ok = cx == (((w >> 25u) & 1u) != 0u), y_ok = cy == (((w >> 24u) & 1u) != 0u);
    uint mode = (w >> 22u) & 3u;
    return mode == 0u ? x_ok || y_ok : mode == 1u ? x_ok && y_ok : mode == 2u ? x_ok : y_ok;
}

bool bool_uniform(uint w) {
    return ((ib.x >> ((w >> 22u) & 15u)) & 1u) != 0u;
}

// Rounds down; a zero keeps its sign (chosen on the bits: some compilers
// treat the two zeros as one value).
vec4 flr(vec4 a) {
    uvec4 b = floatBitsToUint(a), f = floatBitsToUint(floor(a));
    bvec4 zero = equal(b & uvec4(0x7FFFFFFFu), uvec4(0u));
    return uintBitsToFloat(uvec4(zero.x ? b.x : f.x, zero.y ? b.y : f.y, zero.z ? b.z : f.z, zero.w ? b.w : f.w));
}

// a > b decided on the bits, so that no compiler makes a max of MAX's
// select (a max drops a NaN): false with a NaN, the two zeros equal.
bool greater(float a, float b) {
    uint ua = floatBitsToUint(a), ub = floatBitsToUint(b);
    if ((ua & 0x7FFFFFFFu) > 0x7F800000u || (ub & 0x7FFFFFFFu) > 0x7F800000u) return false;
    int ia = (ua & 0x80000000u) != 0u ? -int(ua & 0x7FFFFFFFu) : int(ua);
    int ib = (ub & 0x80000000u) != 0u ? -int(ub & 0x7FFFFFFFu) : int(ub);
    return ia > ib;
}

// a where a wins, else b.
vec4 pick(bvec4 a_wins, vec4 a, vec4 b) {
    return vec4(a_wins.x ? a.x : b.x, a_wins.y ? a.y : b.y, a_wins.z ? a.z : b.z, a_wins.w ? a.w : b.w);
}

float dot3(vec4 a, vec4 b) {
    precise float s = (pmul(a.x, b.x) + pmul(a.y, b.y)) + pmul(a.z, b.z);
    return s;
}

void arith(uint w, uint opc) {
    uint d = PROG(4096u + (w & 0x7Fu));
    uint dest = (w >> 21u) & 0x1Fu, rel = (w >> 19u) & 3u;
    bool inverted = opc >= 0x18u && opc <= 0x1Bu;
    uint s1 = inverted ? (w >> 14u) & 0x1Fu : (w >> 12u) & 0x7Fu;
    uint s2 = inverted ? (w >> 7u) & 0x7Fu : (w >> 7u) & 0x1Fu;
    vec4 a = operand(s1, inverted ? 0u : rel, (d >> 5u) & 0xFFu, (d & 0x10u) != 0u);
    vec4 b = operand(s2, inverted ? rel : 0u, (d >> 14u) & 0xFFu, (d & 0x2000u) != 0u);
    uint mask = d & 0xFu;
    precise vec4 res;
    if (opc == 0x12u) {
        if ((mask & 8u) != 0u) a0x = to_int(a.x);
        if ((mask & 4u) != 0u) a0y = to_int(a.y);
        return;
    }
    if (opc == 0x2Eu || opc == 0x2Fu) {
        cx = compare((w >> 24u) & 7u, a.x, b.x);
        cy = compare((w >> 21u) & 7u, a.y, b.y);
        return;
    }
    if (opc == 0x00u) {
        res = a + b;
    } else if (opc == 0x01u) {
        res = vec4(dot3(a, b));
    } else if (opc == 0x02u) {
        res = vec4(dot3(a, b) + pmul(a.w, b.w));
    } else if (opc == 0x03u || opc == 0x18u) {
        res = vec4(dot3(a, b) + b.w);
    } else if (opc == 0x04u || opc == 0x19u) {
        res = vec4(1.0, pmul(a.y, b.y), a.z, b.w);
    } else if (opc == 0x05u) {
        res = vec4(exp2(a.x));
    } else if (opc == 0x06u) {
        res = vec4(log2(a.x));
    } else if (opc == 0x07u) {
        float lim = uintBitsToFloat(0x42FFFE01u);  // 127.9961
        res = vec4(a.x > 0.0 ? a.x : 0.0, a.y > 0.0 ? a.y : 0.0, a.z, a.w > lim ? lim : a.w < -lim ? -lim : a.w);
        cx = a.x >= 0.0;
        cy = a.y >= 0.0;
    } else if (opc == 0x08u) {
        res = vec4(pmul(a.x, b.x), pmul(a.y, b.y), pmul(a.z, b.z), pmul(a.w, b.w));
    } else if (opc == 0x09u || opc == 0x1Au) {
        res = vec4(greaterThanEqual(a, b));
    } else if (opc == 0x0Au || opc == 0x1Bu) {
        res = vec4(lessThan(a, b));
    } else if (opc == 0x0Bu) {
        res = flr(a);
    } else if (opc == 0x0Cu) {
        res = pick(bvec4(greater(a.x, b.x), greater(a.y, b.y), greater(a.z, b.z), greater(a.w, b.w)), a, b);
    } else if (opc == 0x0Du) {
        res = pick(bvec4(greater(b.x, a.x), greater(b.y, a.y), greater(b.z, a.z), greater(b.w, a.w)), a, b);
    } else if (opc == 0x0Eu) {
        res = vec4(1.0 / a.x);
    } else if (opc == 0x0Fu) {
        res = vec4(inversesqrt(a.x));
    } else if (opc == 0x13u) {
        res = a;
    } else {
        return;  // writes nothing
    }
    write_dest(dest, mask, res);
}

void mad(uint w, uint opc) {
    uint d = PROG(4096u + (w & 0x1Fu));
    uint dest = (w >> 24u) & 0x1Fu, rel = (w >> 22u) & 3u;
    bool madi = opc < 0x38u;
    uint s1 = (w >> 17u) & 0x1Fu;
    uint s2 = madi ? (w >> 12u) & 0x1Fu : (w >> 10u) & 0x7Fu;
    uint s3 = madi ? (w >> 5u) & 0x7Fu : (w >> 5u) & 0x1Fu;
    vec4 a = operand(s1, 0u, (d >> 5u) & 0xFFu, (d & 0x10u) != 0u);
    vec4 b = operand(s2, madi ? 0u : rel, (d >> 14u) & 0xFFu, (d & 0x2000u) != 0u);
    vec4 e = operand(s3, madi ? rel : 0u, (d >> 23u) & 0xFFu, (d & 0x400000u) != 0u);
    precise vec4 res = vec4(pmul(a.x, b.x), pmul(a.y, b.y), pmul(a.z, b.z), pmul(a.w, b.w)) + e;
    write_dest(dest, d & 0xFu, res);
}

// Ends the top entry when pc has reached its final pc: a loop with passes
// left goes back to its start (false: stop checking), any other entry
// returns and is popped (true: check the next).
bool pop_once(inout uint pc) {
    if (top.final_pc != pc) return false;
    if (top.loop) {
        aL += top.incr;
        if (top.count > 0u) {
            top.count--;
            pc = top.start;
            return false;
        }
    }
    pc = top.ret;
    pop();
    return true;
}

// 1 + the place of the innermost loop or call entry below the top at or
// below k, or d.
uint loop_at(uint k, uint d) {
    return (k + 1u < depth && (frames[k].loop || frames[k].call)) ? k + 1u : d;
}

// One step at pc: false when the run has ended. Written without loops: a
// driver may cap the loop passes of a whole invocation (llvmpipe at 65535),
// and the run's own loop takes two steps a pass.
bool step(inout uint pc) {
    if (pop_once(pc) && pop_once(pc) && pop_once(pc) && pop_once(pc) && pop_once(pc) && pop_once(pc) &&
        pop_once(pc) && pop_once(pc)) {
        // Eight entries, all popped.
    }
    if (pc >= 4096u) return false;
    uint w = PROG(pc);
    uint opc = w >> 26u;
    uint next = pc + 1u;
    if (opc >= 0x30u) {
        mad(w, opc);
        pc = next;
        return true;
    }
    if (opc < 0x20u || opc >= 0x2Eu) {
        arith(w, opc);
        pc = next;
        return true;
    }
    uint dst = (w >> 10u) & 0xFFFu, num = w & 0xFFu;
    if (opc == 0x22u) return false;
    if (opc == 0x20u || (opc == 0x23u && condition(w))) {
        // Entries are popped down to the innermost loop, which it leaves, or
        // the innermost call when that comes first, which returns; at the top
        // level it ends the program.
        if (depth == 0u) return false;
        if (!top.loop && !top.call) {
            uint d = loop_at(6u, loop_at(5u, loop_at(4u, loop_at(3u, loop_at(2u, loop_at(1u, loop_at(0u, 0u)))))));
            if (d == 0u) return false;
            depth = d;
            top = frames[d - 1u];
        }
        pc = top.ret;
        pop();
    } else if (opc == 0x24u || opc == 0x25u || opc == 0x26u) {
        if (opc == 0x24u || (opc == 0x25u ? condition(w) : bool_uniform(w))) {
            if (!push(dst, dst + num, next, 0u, 0, false, true)) return false;
            pc = dst;
        } else {
            pc = next;
        }
    } else if (opc == 0x27u || opc == 0x28u) {
        if (opc == 0x27u ? bool_uniform(w) : condition(w)) {
            if (!push(next, dst, dst + num, 0u, 0, false, false)) return false;
            pc = next;
        } else {
            if (!push(dst, dst + num, dst + num, 0u, 0, false, false)) return false;
            pc = dst;
        }
    } else if (opc == 0x29u) {
        uint u = iu[(w >> 22u) & 3u];
        aL = int((u >> 8u) & 0xFFu);
        if (!push(next, dst + 1u, dst + 1u, u & 0xFFu, int(u << 8u) >> 24, true, false)) return false;
        pc = next;
    } else if (opc == 0x2Cu) {
        pc = condition(w) ? dst : next;
    } else if (opc == 0x2Du) {
        pc = bool_uniform(w) != ((num & 1u) != 0u) ? dst : next;
    } else {
        pc = next;  // NOP, a BREAKC not taken, EMIT, SETEMIT
    }
    return true;
}

float sem[24];

void map_semantic(uint m, uint shift, float value) {
    uint k = (m >> shift) & 0x1Fu;
    if (k < 24u) sem[k] = value;
}

// Output register i, when its mask bit is set, takes the next output-map
// word while fewer than the output count have been taken.
void map_register(uint i, inout uint taken) {
    if ((ib.z & (1u << i)) == 0u || taken >= (ib.w & 7u)) return;
    uint m = omap[taken >> 2u][taken & 3u];
    map_semantic(m, 0u, vout[i].x);
    map_semantic(m, 8u, vout[i].y);
    map_semantic(m, 16u, vout[i].z);
    map_semantic(m, 24u, vout[i].w);
    taken++;
}

float clamp_colour(float x) {
    float a = abs(x);
    return a < 1.0 ? a : 1.0;  // NaN gives 1
}

void main() {
    for (uint i = 0u; i < 16u; i++) {
        vin[i] = vec4(0.0, 0.0, 0.0, 1.0);
        vout[i] = vec4(0.0);
        vtmp[i] = vec4(0.0);
    }
    uint n = min(perm.z, 12u);
    uint first = perm.w + uint(gl_VertexIndex) * perm.z;
    for (uint a = 0u; a < 12u; a++) {
        if (a >= n) break;
        uint p = a < 8u ? (perm.x >> (4u * a)) & 15u : (perm.y >> (4u * (a - 8u))) & 15u;
        vin[p] = ATTR(first + a);
    }
    uint pc = ib.y & 0xFFFFu;
    // At most 65536 steps, two a pass.
    bool running = true;
    for (uint pass = 0u; pass < 32768u && running; pass++) {
        running = step(pc);
        if (running) running = step(pc);
    }

    // Unwritten semantics are 0, but position w and colour alpha are 1.
    sem = float[24](0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                    0.0, 0.0, 0.0, 0.0);
    // Written out, not looped: a driver may cap the loop passes of a whole
    // invocation, which a run at its step bound has used up.
    uint taken = 0u;
    map_register(0u, taken);
    map_register(1u, taken);
    map_register(2u, taken);
    map_register(3u, taken);
    map_register(4u, taken);
    map_register(5u, taken);
    map_register(6u, taken);
    map_register(7u, taken);
    map_register(8u, taken);
    map_register(9u, taken);
    map_register(10u, taken);
    map_register(11u, taken);
    map_register(12u, taken);
    map_register(13u, taken);
    map_register(14u, taken);
    map_register(15u, taken);

    // An offset of 0 adds nothing, even to an infinite or NaN w.
    float px = sem[0] * xf.x, py = sem[1] * xf.y;
    if (xf.z != 0.0) px += sem[3] * xf.z;
    if (xf.w != 0.0) py += sem[3] * xf.w;
    gl_Position = vec4(px, py, CLIP_Z(-sem[2], sem[3]), sem[3]);
    v_col = vec4(clamp_colour(sem[8]), clamp_colour(sem[9]), clamp_colour(sem[10]), clamp_colour(sem[11]));
    v_uv01 = vec4(sem[12], sem[13], sem[14], sem[15]);
    v_uv2tw = vec3(sem[22], sem[23], sem[16]);
    v_quat = vec4(sem[4], sem[5], sem[6], sem[7]);
    v_view = vec3(sem[18], sem[19], sem[20]);
}
