// The vertex-shader translator: the instruction decoder, the structured-form
// checks with the range table, the dispatcher's reachability pass, and the
// GLSL text of both forms for both targets.
#include "render_vk/vsgen/vsgen.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vtx.h"
#include "platform/switches.h"
#include "platform/system.h"

#ifndef TDW_VSGEN_STAMP
// Applies when the build defines no stamp of its own. vsgen_cache_version puts the first 24
// characters of the stamp into its string.
#define TDW_VSGEN_STAMP "0000000000000000000000000000000000000000000000000000000000000000"
#endif

namespace {

// ---- The instruction encoding

enum : u32 {
    // These values form one unbroken run, 0x20 to 0x2D, and is_flow tests only the two ends. The
    // next opcodes, 0x2E and 0x2F, are comparisons and belong to vsgen_emit_instr.
    op_break = 0x20,
    op_nop = 0x21,
    op_end = 0x22,
    op_breakc = 0x23,
    op_call = 0x24,
    op_callc = 0x25,
    op_callu = 0x26,
    op_ifu = 0x27,
    op_ifc = 0x28,
    op_loop = 0x29,
    op_emit = 0x2A,
    op_setemit = 0x2B,
    op_jmpc = 0x2C,
    op_jmpu = 0x2D,
};

// The opcode is the top six bits, so it ranges from 0 to 63. Some formats let operand bits overlap
// its low bits, which is why several opcodes can mean one instruction.
u32 opcode(u32 w) {
    return w >> 26;
}
bool is_flow(u32 op) {
    return op >= 0x20 && op <= 0x2D;
}
// Flow instructions that act like plain ones for control flow.
bool flow_passes(u32 op) {
    // Control goes on to the next address after these three. The dispatcher form passes them to
    // vsgen_emit_instr, which writes nothing for them.
    return op == op_nop || op == op_emit || op == op_setemit;
}
// Bits 10 to 21, an address from 0 to 4095. What it means depends on the instruction: a jump or
// call target, the start of an IF's else part, or the last address of a LOOP body.
u32 flow_target(u32 w) {
    return (w >> 10) & 0xFFF;
}
// The length of a called body or of an else part, up to 255. Target plus count can therefore pass
// 4096, and users of the sum have to allow for that.
u32 flow_count(u32 w) {
    return w & 0xFF;
}

// ---- The translator's state

struct Vsgen {
    // One translation's working state, shared by the functions below through the single global g.
    // The text handed out by vsgen_text and vsgen_glsl_opengl points into out, so the next
    // translation or reset invalidates it.
    std::string out;               // the output buffer
    const char* clip_z = nullptr;  // non-null: the OpenGL target
    VsgenRange ranges[vsgen_range_limit];
    int range_count = 0;
    const char* refusal = "";
    const char* report = "";
    // The dispatcher's marks.
    std::vector<u8> reached, label;
};
Vsgen g;

// Here and in g_opt, -1 means the switch has not been read yet. The first use stores the answer
// and later uses take it from here until vsgen_test_reset.
std::atomic<int> g_flat{-1};
std::atomic<int> g_opt{-1};

bool flat_mode() {
    int f = g_flat.load();
    if (f < 0) {
        // Only the variable's presence counts; its value is not looked at.
        f = plat::env_get("VXN_VSGEN_FLAT") ? 1 : 0;
        g_flat.store(f);
    }
    return f != 0;
}

u32 entry_point() {
    return pica_regs.reg[pica_reg_vs_entry] & 0xFFFF;
}

// An address at or past pica_program_words reads as 0, which decodes as opcode 0, a plain add, so
// the walks step over it like any arithmetic.
u32 word(u32 a) {
    return a < pica_program_words ? pica_shader.program[a] : 0;
}

// ---- Output

void vsgen_emit(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vsgen_emit(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // n is the full length the text needs, even when buf was too small, or negative on a
    // formatting error, in which case nothing is appended.
    if (n < 0) return;
    if (size_t(n) < sizeof buf) {
        g.out.append(buf, size_t(n));
        return;
    }
    // The first pass used up ap, so the arguments are started afresh for the second. The string
    // has one byte more than n for the terminator, which the append leaves out.
    std::string big(size_t(n) + 1, '\0');
    va_start(ap, format);
    std::vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    g.out.append(big.data(), size_t(n));
}

// ---- The structured-form checks

int refuse(const char* why) {
    // Returning -1 lets a check record its reason and fail in one statement. The callers pass the
    // -1 up unchanged, so the first reason found is the one reported.
    g.refusal = why;
    return -1;
}

// Both ends must match. Two bodies that overlap or share a start remain separate entries and
// become separate GLSL functions.
int find_range(u32 start, u32 end) {
    for (int i = 0; i < g.range_count; i++)
        if (g.ranges[i].start == start && g.ranges[i].end == end) return i;
    return -1;
}

// The smallest pending target above a, or 0x10000 when none.
u32 next_pending(const u32* pending, int n, u32 a) {
    // Strictly above: with targets 12 and 20 pending, address 12 gives 20 and address 20 gives
    // 0x10000, which lies beyond any range end.
    u32 best = 0x10000;
    for (int i = 0; i < n; i++)
        if (pending[i] > a && pending[i] < best) best = pending[i];
    return best;
}

// Walks [start, end) of table entry `index` at depth.
int walk_range(int index, u32 start, u32 end, int depth) {
    // Reads the range in address order without following its jumps, and hands nested bodies to
    // vsgen_check_range. vsgen_gen_range_body steps through addresses the same way, so a change to
    // the skipping in one must be made in the other.
    u32 pending[64];
    int npending = 0;
    u32 a = start;
    // The second test matters for bodies whose end passes 4096, such as target 4000 with count
    // 200.
    while (a < end && a <= 4095) {
        const u32 w = word(a);
        const u32 op = opcode(w);
        // BREAKC can fall through, so the code after it stays reachable and the walk simply goes
        // on.
        if (!is_flow(op) || flow_passes(op) || op == op_breakc) {
            a++;
            continue;
        }
        const u32 t = flow_target(w), n = flow_count(w);
        switch (op) {
        case op_break:
        case op_end: {
            // Code after an unconditional BREAK or END can be reached only through an earlier
            // forward jump. With none pending the range is finished; otherwise the walk resumes at
            // the nearest target, and the words between are not checked.
            if (npending == 0) return 0;
            const u32 next = next_pending(pending, npending, a);
            if (next >= end) return 0;
            a = next;
            continue;
        }
        case op_call:
        case op_callc:
        case op_callu:
            if (vsgen_check_range(t, t + n, depth + 1) != 0) return -1;
            a++;
            continue;
        case op_ifu:
        case op_ifc: {
            // An IF at 10 with target 14 and count 3 has its then part in [11, 14), its else part
            // in [14, 17), and continues at 17. The continuation must lie ahead or the walk would
            // not advance.
            if (a >= t + n) return refuse("an IF ending before itself");
            if (vsgen_check_range(a + 1, t, depth + 1) != 0) return -1;
            if (vsgen_check_range(t, t + n, depth + 1) != 0) return -1;
            // The two parts become functions of their own, and a jump cannot land inside a
            // function. A target equal to t + n is allowed, since it is where the code after the
            // IF begins.
            if (next_pending(pending, npending, a) < t + n) return refuse("a jump into an IF or LOOP");
            a = t + n;
            continue;
        }
        case op_loop: {
            // A LOOP's target is the last address of its body, inclusive, hence t + 1 as the
            // exclusive end here and in both generators.
            if (a >= t + 1) return refuse("a LOOP ending before itself");
            if (vsgen_check_range(a + 1, t + 1, depth + 1) != 0) return -1;
            if (next_pending(pending, npending, a) < t + 1) return refuse("a jump into an IF or LOOP");
            a = t + 1;
            continue;
        }
        case op_jmpc:
        case op_jmpu:
            // The structured form can only skip ahead, so a backward jump sends the whole program
            // to the dispatcher.
            if (t <= a) return refuse("a backward jump");
            // A target at or past the end needs no entry: the generated guard then stays closed
            // for the rest of the range and the body runs down to its final return 0.
            if (t < end) {
                if (npending == 64) return refuse("too many jumps");
                pending[npending++] = t;
            }
            // Tells vsgen_gen_range_body to declare jt_ and to split the body into guarded
            // segments.
            g.ranges[index].has_jumps = 1;
            a++;
            continue;
        default: a++; continue;
        }
    }
    return 0;
}

// ---- GLSL pieces shared by both forms

const char* const letters = "xyzw";

// Source operand number, its swizzle byte, negation and relative index.
std::string vsgen_src_text(u32 src, u32 swizzle, bool negate, u32 index) {
    // Numbers 0x00 to 0x0F are inputs, 0x10 to 0x1F temporaries and 0x20 to 0x7F the 96 float
    // uniforms. The relative index affects uniforms only; with it the read goes through cr(),
    // which checks the range at run time.
    char reg[32];
    if (src < 0x10) {
        std::snprintf(reg, sizeof reg, "v%u", src);
    } else if (src < 0x20) {
        std::snprintf(reg, sizeof reg, "r%u", src - 0x10);
    } else if (index == 0) {
        std::snprintf(reg, sizeof reg, "d.c[%u]", src - 0x20);
    } else {
        static const char* const idx[4] = {"", "a0x", "a0y", "aL"};
        std::snprintf(reg, sizeof reg, "cr(%u + %s)", src - 0x20, idx[index & 3]);
    }
    // The swizzle byte holds two bits per component with x in the top pair, so 0x1B (00 01 10 11)
    // gives .xyzw and 0x00 gives .xxxx.
    char text[64];
    std::snprintf(text, sizeof text, "%s(%s.%c%c%c%c)", negate ? "-" : "", reg, letters[(swizzle >> 6) & 3],
                  letters[(swizzle >> 4) & 3], letters[(swizzle >> 2) & 3], letters[swizzle & 3]);
    return text;
}

void vsgen_emit_store(const std::string& expr, u32 dest, u32 mask) {
    // Mask bit 8 stands for x and bit 1 for w, so mask 10 writes .xz. An empty mask emits nothing.
    mask &= 15;
    if (mask == 0) return;
    char name[8];
    std::snprintf(name, sizeof name, dest < 0x10 ? "o%u" : "r%u", dest & 15);
    char m[5];
    int k = 0;
    if (mask & 8) m[k++] = 'x';
    if (mask & 4) m[k++] = 'y';
    if (mask & 2) m[k++] = 'z';
    if (mask & 1) m[k++] = 'w';
    m[k] = 0;
    // The whole expression goes into t_ before the destination changes, so an instruction may name
    // one register as both source and destination. The braces keep each t_ local.
    vsgen_emit("    { vec4 t_ = %s; %s.%s = t_.%s; }\n", expr.c_str(), name, m, m);
}

// Bits 25 and 24 are the values cx and cy are compared with, and bits 22 and 23 choose or, and, cx
// alone or cy alone. With bit 25 set, bit 24 clear and choice 1 the text is ((cx == true) && (cy
// == false)).
std::string vsgen_cond_text(u32 w) {
    const char* rx = (w >> 25) & 1 ? "true" : "false";
    const char* ry = (w >> 24) & 1 ? "true" : "false";
    char x[24], y[24], out[64];
    std::snprintf(x, sizeof x, "(cx == %s)", rx);
    std::snprintf(y, sizeof y, "(cy == %s)", ry);
    switch ((w >> 22) & 3) {
    case 0: std::snprintf(out, sizeof out, "(%s || %s)", x, y); return out;
    case 1: std::snprintf(out, sizeof out, "(%s && %s)", x, y); return out;
    case 2: return x;
    default: return y;
    }
}

// Bits 22 to 25 number one of sixteen boolean uniforms, which the shader tests at run time. Their
// values therefore do not become part of the text.
std::string bool_text(u32 w) {
    char out[24];
    std::snprintf(out, sizeof out, "bu(%uu)", (w >> 22) & 15);
    return out;
}

// The condition of a conditional flow instruction: "true", a condition or
// a boolean uniform test.
std::string flow_condition(u32 w) {
    const u32 op = opcode(w);
    if (op == op_callc || op == op_ifc || op == op_breakc || op == op_jmpc) return vsgen_cond_text(w);
    if (op == op_callu || op == op_ifu) return bool_text(w);
    return "true";
}

// Bit 0 inverts the test: when clear, the jump is taken if the boolean is true; when set, if it is
// false. CALLU and IFU have no such bit, so they use bool_text.
std::string jmpu_condition(u32 w) {
    char out[48];
    std::snprintf(out, sizeof out, "(bu(%uu) != %s)", (w >> 22) & 15, (w & 1) ? "true" : "false");
    return out;
}

u32 descriptor(u32 index) {
    // The mask keeps the index within the 128 descriptors. A descriptor holds the write mask in
    // bits 0 to 3, then for each source a negate bit and a swizzle byte, starting at bits 4, 13
    // and 22.
    return pica_shader.descriptors[index & 127];
}
u32 swz(u32 desc, int source) {
    return (desc >> (source == 1 ? 5 : source == 2 ? 14 : 23)) & 0xFF;
}
bool neg(u32 desc, int source) {
    return (desc >> (source == 1 ? 4 : source == 2 ? 13 : 22)) & 1;
}

// Writes the GLSL of one non-flow instruction. Each format has one seven-bit source that can name
// uniforms; the other sources have five bits and reach only inputs and temporaries. The relative
// index goes with the wide one.
void vsgen_emit_instr(u32 w) {
    const u32 op = opcode(w);
    if (op >= 0x30) {
        // Multiply-adds: MADI (0x30-0x37) has the wide third source, MAD the
        // wide second.
        const u32 desc = descriptor(w & 31);
        // The destination's upper three bits are also the opcode's lower three, which is why eight
        // opcodes stand for each of the two multiply-adds.
        const u32 dest = (w >> 24) & 31, index = (w >> 22) & 3;
        const u32 s1 = (w >> 17) & 31;
        u32 s2, s3, i2 = 0, i3 = 0;
        if (op < 0x38) {
            s2 = (w >> 12) & 31;
            s3 = (w >> 5) & 127;
            i3 = index;
        } else {
            s2 = (w >> 10) & 127;
            s3 = (w >> 5) & 31;
            i2 = index;
        }
        const std::string a = vsgen_src_text(s1, swz(desc, 1), neg(desc, 1), 0);
        const std::string b = vsgen_src_text(s2, swz(desc, 2), neg(desc, 2), i2);
        const std::string c = vsgen_src_text(s3, swz(desc, 3), neg(desc, 3), i3);
        vsgen_emit_store("pmul4(" + a + ", " + b + ") + " + c, dest, desc & 15);
        return;
    }
    const u32 desc = descriptor(w & 127);
    const u32 dest = (w >> 21) & 31, index = (w >> 19) & 3;
    u32 s1, s2, i1 = 0, i2 = 0;
    // These four are the forms with the operands' widths swapped: the second source is the wide
    // one and takes the relative index.
    if (op >= 0x18 && op <= 0x1B) {
        s1 = (w >> 14) & 31;
        s2 = (w >> 7) & 127;
        i2 = index;
    } else {
        s1 = (w >> 12) & 127;
        s2 = (w >> 7) & 31;
        i1 = index;
    }
    const std::string a = vsgen_src_text(s1, swz(desc, 1), neg(desc, 1), i1);
    const std::string b = vsgen_src_text(s2, swz(desc, 2), neg(desc, 2), i2);
    const u32 mask = desc & 15;
    // The format passed in must hold exactly two %s, and for the next helper exactly one.
    auto two = [&](const char* f) {
        char buf[512];
        std::snprintf(buf, sizeof buf, f, a.c_str(), b.c_str());
        vsgen_emit_store(buf, dest, mask);
    };
    auto one = [&](const char* f) {
        char buf[512];
        std::snprintf(buf, sizeof buf, f, a.c_str());
        vsgen_emit_store(buf, dest, mask);
    };
    switch (op) {
    case 0x00: two("(%s + %s)"); break;
    case 0x01: two("vec4(dp3(%s, %s))"); break;
    case 0x02: two("vec4(dp4(%s, %s))"); break;
    case 0x03:
    case 0x18: two("vec4(dph(%s, %s))"); break;
    case 0x04:
    case 0x19: two("dst_(%s, %s)"); break;
    case 0x05: one("vec4(exp2((%s).x))"); break;
    case 0x06: one("vec4(log2((%s).x))"); break;
    case 0x07:
        // The source is copied to a_ in an outer block because the flags and the result both read
        // it. The flags are set even when the write mask is empty.
        vsgen_emit("    { vec4 a_ = %s; cx = a_.x >= 0.0; cy = a_.y >= 0.0;\n", a.c_str());
        vsgen_emit_store("vec4(max(a_.x, 0.0), max(a_.y, 0.0), a_.z, clamp(a_.w, -127.9961, 127.9961))", dest, mask);
        vsgen_emit("    }\n");
        break;
    case 0x08: two("pmul4(%s, %s)"); break;
    case 0x09:
    case 0x1A: two("vec4(greaterThanEqual(%s, %s))"); break;
    case 0x0A:
    case 0x1B: two("vec4(lessThan(%s, %s))"); break;
    case 0x0B: one("floor(%s)"); break;
    case 0x0C: two("max_(%s, %s)"); break;
    case 0x0D: two("min_(%s, %s)"); break;
    case 0x0E: one("vec4(1.0 / (%s).x)"); break;
    case 0x0F: one("vec4(inversesqrt((%s).x))"); break;
    case 0x12:
        // Of the mask only the x and y bits matter here. int() drops the fraction toward zero, so
        // -1.5 becomes -1.
        vsgen_emit("    { vec4 a_ = %s;%s%s }\n", a.c_str(), (mask & 8) ? " a0x = int(a_.x);" : "",
                   (mask & 4) ? " a0y = int(a_.y);" : "");
        break;
    case 0x13: one("%s"); break;
    case 0x2E:
    case 0x2F: {
        // Bit 26, the lowest opcode bit, is also the top bit of the x comparison, hence two
        // opcodes for one instruction. Codes 6 and 7 have no comparison: their table entries only
        // keep the GLSL valid, and the flag is then forced to false.
        static const char* const ops[8] = {"==", "!=", "<", "<=", ">", ">=", "!=", "!="};
        const u32 cx = (w >> 24) & 7, cy = (w >> 21) & 7;
        vsgen_emit("    { vec4 a_ = %s, b_ = %s; cx = a_.x %s b_.x; cy = a_.y %s b_.y; }\n", a.c_str(), b.c_str(),
                   ops[cx], ops[cy]);
        if (cx >= 6) vsgen_emit("    cx = false;\n");
        if (cy >= 6) vsgen_emit("    cy = false;\n");
        break;
    }
    default: break;  // 0x10, 0x11, 0x14-0x17, 0x1C-0x1F: nothing
    }
}

void emit_preamble() {
    // Both targets share the helpers and the block layout. They differ in how raw vertex words are
    // read, in the names and locations of interface variables, and in the depth expression.
    const bool gl = g.clip_z != nullptr;
    if (!gl) {
        vsgen_emit("#version 450\n");
        vsgen_emit(
            "layout(set = 0, binding = 5, std140) uniform VsDraw { vec4 c[96]; uvec4 ib; uvec4 iu; uvec4 perm; uvec4 "
            "omap[2]; uvec4 fa[12]; vec4 fdef[12]; vec4 xf; } d;\n");
        vsgen_emit("layout(set = 0, binding = 7, std430) readonly buffer Raw { uint raw[]; };\n");
        vsgen_emit("#define RAW(i) raw[i]\n");
        // The control words (attribute formats, boolean and loop uniforms) are
        // read at a base the program only learns at run time, the block's
        // perm.w, which the draw keeps at 0. lavapipe before Mesa 23 folds
        // block words that decide branches and loops into the shader when
        // their offsets are constant, and with no cache of such variants it
        // compiles the shader again on every draw whose words differ from
        // the last; a run-time base keeps every word out of its reach.
        vsgen_emit("uint z0_;\n#define Z0 z0_\n#define Z0_SET z0_ = d.perm.w;\n");
    } else {
        vsgen_emit("#version 330 core\n");
        // The caller's expression becomes a macro of z and w, so it may use both.
        vsgen_emit("#define CLIP_Z(z, w) %s\n", g.clip_z);
        vsgen_emit("#define gl_VertexIndex gl_VertexID\n");
        vsgen_emit(
            "layout(std140) uniform VsDraw { vec4 c[96]; uvec4 ib; uvec4 iu; uvec4 perm; uvec4 omap[2]; uvec4 fa[12]; "
            "vec4 fdef[12]; vec4 xf; } d;\n");
        vsgen_emit("uniform usamplerBuffer raw_buf;\n");
        vsgen_emit("#define RAW(i) texelFetch(raw_buf, int(i) + int(d.perm.w)).r\n");
        vsgen_emit("#define Z0 0u\n#define Z0_SET\n");
    }
    // The attribute helpers.
    vsgen_emit("uint rb(uint a) { return (RAW(a >> 2u) >> ((a & 3u) * 8u)) & 0xffu; }\n");
    // The word z of fa describes an attribute: bits 0 and 1 the type (signed byte, unsigned byte,
    // signed 16-bit, float), bits 4 to 6 the component count, bit 8 whether it comes from memory.
    // So 0x132 reads three signed 16-bit values and leaves w at 1. Without bit 8 the constant in
    // fdef is used.
    vsgen_emit("vec4 fetch(uint a) {\n");
    vsgen_emit("  uint z = d.fa[a + Z0].z;\n");
    vsgen_emit("  if ((z & 0x100u) == 0u) return d.fdef[a];\n");
    vsgen_emit("  vec4 v = vec4(0.0, 0.0, 0.0, 1.0);\n");
    vsgen_emit("  uint p = d.fa[a + Z0].x + uint(gl_VertexIndex) * d.fa[a + Z0].y;\n");
    vsgen_emit("  uint n = (z >> 4u) & 7u, t = z & 3u;\n");
    vsgen_emit("  for (uint k = 0u; k < 4u && k < n; k++) {\n");
    vsgen_emit("    float f;\n");
    vsgen_emit("    if (t == 3u) f = uintBitsToFloat(RAW((p >> 2u) + k));\n");
    // A 16-bit value is cut from its 32-bit word: byte address 6 is word 1 shifted down by 16.
    // Shifting up and back as a signed integer extends the sign.
    vsgen_emit(
        "    else if (t == 2u) { uint b = p + 2u * k; uint h = (RAW(b >> 2u) >> ((b & 2u) * 8u)) & 0xffffu; f = "
        "float(int(h << 16u) >> 16); }\n");
    vsgen_emit("    else { uint b = rb(p + k); f = t == 0u ? float(int(b << 24u) >> 24) : float(b); }\n");
    vsgen_emit("    v[k] = f;\n");
    vsgen_emit("  }\n");
    vsgen_emit("  return v;\n");
    vsgen_emit("}\n");
    // The outputs.
    if (!gl) {
        vsgen_emit(
            "layout(location = 0) out vec4 v_col; layout(location = 1) out vec4 v_uv01; layout(location = 2) out vec3 "
            "v_uv2tw;\n");
        vsgen_emit("layout(location = 3) out vec4 v_quat; layout(location = 4) out vec3 v_view;\n");
    } else {
        vsgen_emit("out vec4 v_col; out vec4 v_uv01; out vec3 v_uv2tw; out vec4 v_quat; out vec3 v_view;\n");
    }
    // The arithmetic helpers.
    vsgen_emit("float pmul(float a, float b) { return (a == 0.0 || b == 0.0) ? 0.0 : a * b; }\n");
    // pmul gives 0 when either factor is 0, even against infinity or NaN, where a plain GLSL
    // product would give NaN. The vector products and dot products are built on it for the same
    // result.
    vsgen_emit(
        "vec4 pmul4(vec4 a, vec4 b) { return vec4(pmul(a.x, b.x), pmul(a.y, b.y), pmul(a.z, b.z), pmul(a.w, b.w)); "
        "}\n");
    vsgen_emit("float dp3(vec4 a, vec4 b) { return pmul(a.x, b.x) + pmul(a.y, b.y) + pmul(a.z, b.z); }\n");
    vsgen_emit("float dp4(vec4 a, vec4 b) { return dp3(a, b) + pmul(a.w, b.w); }\n");
    // The first operand's w counts as 1, so b.w is added without a product.
    vsgen_emit("float dph(vec4 a, vec4 b) { return dp3(a, b) + b.w; }\n");
    vsgen_emit("vec4 dst_(vec4 a, vec4 b) { return vec4(1.0, pmul(a.y, b.y), a.z, b.w); }\n");
    // Written as comparisons rather than the GLSL built-ins so that a NaN has a fixed outcome: the
    // comparison fails and the second operand is taken. min_ works the same way.
    vsgen_emit(
        "vec4 max_(vec4 a, vec4 b) { return vec4(a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y, a.z > b.z ? a.z : "
        "b.z, a.w > b.w ? a.w : b.w); }\n");
    vsgen_emit(
        "vec4 min_(vec4 a, vec4 b) { return vec4(a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, a.z < b.z ? a.z : "
        "b.z, a.w < b.w ? a.w : b.w); }\n");
    // A relative index outside 0 to 95 yields all ones here instead of reading past the array,
    // which GLSL leaves undefined.
    vsgen_emit("vec4 cr(int i) { return (i >= 0 && i < 96) ? d.c[i] : vec4(1.0); }\n");
    vsgen_emit("bool bu(uint i) { return ((d.ib[Z0] >> i) & 1u) != 0u; }\n");
}

// The structured form emits these at global scope, because its range functions share them; the
// dispatcher emits them inside main. Inputs start at (0, 0, 0, 1) and the rest at zero, so
// registers the program never writes still have a defined value.
void emit_registers(const char* indent) {
    for (int i = 0; i < 16; i++)
        vsgen_emit("%svec4 v%d = vec4(0, 0, 0, 1), r%d = vec4(0), o%d = vec4(0);\n", indent, i, i, i);
}
void emit_flags(const char* indent) {
    vsgen_emit("%sint a0x = 0, a0y = 0, aL = 0; bool cx = false, cy = false;\n", indent);
}

void emit_fetch() {
    // Four bits per attribute name the input register it loads: a low word of 0x20 sends attribute
    // 0 to v0 and attribute 1 to v2. Should two attributes name one register, the later fetch
    // wins.
    const u64 perm = u64(pica_regs.reg[pica_reg_vs_input_map_low]) | u64(pica_regs.reg[pica_reg_vs_input_map_high])
                                                                         << 32;
    const int count = pica_vtx_attr_count();
    // The cap of 12 matches the sizes of fa and fdef in the block.
    for (int i = 0; i < count && i < 12; i++) vsgen_emit("  v%u = fetch(%uu);\n", u32(perm >> (4 * i)) & 15, u32(i));
}

// Builds a table from output semantic to source text, then writes the fixed outputs from it. It
// also emits the brace that closes main, so its callers open main and leave it open.
void vsgen_emit_outputs() {
    char names[24][8];
    // Semantics no register supplies fall back to 0, except 3 and 11, position w and colour alpha,
    // which fall back to 1.
    for (int s = 0; s < 24; s++) std::strcpy(names[s], s == 3 || s == 11 ? "1.0" : "0.0");
    const u32 mask = pica_regs.reg[pica_reg_vs_output_mask];
    const u32 count = pica_regs.reg[pica_reg_output_count] & 7;
    u32 j = 0;
    // Map words belong to enabled registers in order, not to register numbers: with mask 0b101, o0
    // uses the first map word and o2 the second. Hence j counts up even for registers past the
    // output count.
    for (u32 k = 0; k < 16; k++) {
        if (!(mask & (1u << k))) continue;
        if (j < count && j < 7) {
            const u32 map = pica_regs.reg[pica_reg_output_map + j];
            for (int c = 0; c < 4; c++) {
                const u32 sem = (map >> (8 * c)) & 31;
                // Semantics 24 to 31 have no place in the table and the component is dropped.
                if (sem < 24) std::snprintf(names[sem], sizeof names[sem], "o%u.%c", k, letters[c]);
            }
        }
        j++;
    }
    // xf carries the view adjustment: x and y scales in its x and y, offsets multiplied by w in
    // its z and w. The values 1, 1, 0, 0 leave the position as it is. Depth is negated for both
    // targets.
    if (g.clip_z == nullptr)
        vsgen_emit("  gl_Position = vec4((%s) * d.xf.x + (%s) * d.xf.z, (%s) * d.xf.y + (%s) * d.xf.w, -(%s), %s);\n",
                   names[0], names[3], names[1], names[3], names[2], names[3]);
    else
        vsgen_emit(
            "  gl_Position = vec4((%s) * d.xf.x + (%s) * d.xf.z, (%s) * d.xf.y + (%s) * d.xf.w, CLIP_Z(-(%s), %s), "
            "%s);\n",
            names[0], names[3], names[1], names[3], names[2], names[3], names[3]);
    // The absolute value comes before the limit, so a colour of -0.5 arrives as 0.5 and one of -3
    // as 1.
    vsgen_emit("  v_col = min(abs(vec4(%s, %s, %s, %s)), vec4(1.0));\n", names[8], names[9], names[10], names[11]);
    vsgen_emit("  v_uv01 = vec4(%s, %s, %s, %s);\n", names[12], names[13], names[14], names[15]);
    // The third component carries semantic 16, which shares this output with the pair 22 and 23.
    vsgen_emit("  v_uv2tw = vec3(%s, %s, %s);\n", names[22], names[23], names[16]);
    vsgen_emit("  v_quat = vec4(%s, %s, %s, %s);\n", names[4], names[5], names[6], names[7]);
    vsgen_emit("  v_view = vec3(%s, %s, %s);\n", names[18], names[19], names[20]);
    vsgen_emit("}\n");
}

// ---- The structured form

std::string call_text(u32 start, u32 end) {
    // These are the ranges vsgen_check_range accepts without recording, so no function exists for
    // them. The text 0 stands for a body that ran to its end. The two conditions must stay in
    // step.
    if (start >= end || start > 4095) return "0";
    char out[32];
    std::snprintf(out, sizeof out, "f%u_%u()", start, end);
    return out;
}

// Writes a range as a function that returns 0 when it runs to its end, 1 for END and 2 for BREAK.
// A forward jump sets jt_ to its target, and segments opening below that address are skipped. For
// a jump from 10 to 20, the segment at 11 stays closed and the one at 20 opens.
void vsgen_gen_range_body(const VsgenRange& r) {
    const u32 s = r.start, e = r.end;
    const bool jumps = r.has_jumps != 0;
    u32 pending[64];
    int npending = 0;
    bool open = false;
    u32 seg_start = 0;
    auto open_at = [&](u32 a) {
        vsgen_emit("    if (jt_ <= %uu) {\n", a);
        open = true;
        seg_start = a;
    };
    auto is_pending = [&](u32 a) {
        for (int i = 0; i < npending; i++)
            if (pending[i] == a) return true;
        return false;
    };
    if (jumps) vsgen_emit("    uint jt_ = 0u;\n");
    u32 a = s;
    while (a < e && a <= 4095) {
        if (jumps) {
            // A new segment starts after each jump and at each pending target, since those are the
            // places where skipping can begin or stop.
            if (!open)
                open_at(a);
            else if (a != seg_start && is_pending(a)) {
                vsgen_emit("    }\n");
                open_at(a);
            }
        }
        const u32 w = word(a);
        const u32 op = opcode(w);
        if (!is_flow(op)) {
            vsgen_emit_instr(w);
            a++;
            continue;
        }
        const u32 t = flow_target(w), n = flow_count(w);
        switch (op) {
        case op_break:
        case op_end: {
            vsgen_emit("    return %d;\n", op == op_end ? 1 : 2);
            // Without jumps nothing after this can run, so the function ends here. With jumps,
            // emission resumes at the nearest pending target, as walk_range does.
            if (!jumps) return;
            vsgen_emit("    }\n");
            open = false;
            const u32 next = next_pending(pending, npending, a);
            if (next < e && next <= 4095) {
                a = next;
                continue;
            }
            // Reached by paths that jumped over the BREAK or END to the range's end or beyond.
            vsgen_emit("    return 0;\n");
            return;
        }
        case op_breakc:
            vsgen_emit("    if (%s) return 2;\n", vsgen_cond_text(w).c_str());
            a++;
            continue;
        case op_call:
        case op_callc:
        case op_callu:
            // Only END passes through a call. A BREAK inside the subroutine returns 2, which is
            // dropped here, so it leaves the subroutine and not a loop around the call.
            if (n > 0)
                vsgen_emit("    if (%s) { if (%s == 1) return 1; }\n", flow_condition(w).c_str(),
                           call_text(t, t + n).c_str());
            a++;
            continue;
        case op_ifu:
        case op_ifc:
            // Both END and BREAK pass outward here, because a BREAK inside an IF must reach the
            // loop around it.
            vsgen_emit("    { int r_ = 0; if (%s) r_ = %s; else r_ = %s; if (r_ != 0) return r_; }\n",
                       flow_condition(w).c_str(), call_text(a + 1, t).c_str(), call_text(t, t + n).c_str());
            a = t + n;
            continue;
        case op_loop: {
            const u32 i = (w >> 22) & 3;
            // The uniform's low byte is the repeat count, the next byte the start of aL and the
            // third its signed step. The body runs count + 1 times: 0x00FF0302 gives three passes
            // with aL 3, 2 and 1, and leaves aL at 0.
            vsgen_emit(
                "    { uint iu_ = d.iu[%uu + Z0]; aL = int((iu_ >> 8) & 0xffu); int n_ = int(iu_ & 0xffu), s_ = "
                "int(iu_ << 8) >> 24;\n",
                i);
            vsgen_emit(
                "      for (int k_ = 0; k_ <= n_; k_++) { int r_ = %s; if (r_ == 1) return 1; if (r_ == 2) break; aL "
                "+= "
                "s_; } }\n",
                call_text(a + 1, t + 1).c_str());
            a = t + 1;
            continue;
        }
        case op_jmpc:
        case op_jmpu:
            vsgen_emit("    if (%s) jt_ = %uu;\n",
                       op == op_jmpc ? vsgen_cond_text(w).c_str() : jmpu_condition(w).c_str(), t);
            // The segment closes right after the jump so that the next instruction is guarded by
            // the new jt_. jt_ needs no reset: jumps go forward only, so once its target is passed
            // it stays below every later address.
            vsgen_emit("    }\n");
            open = false;
            // walk_range has already refused ranges with more than 64 such targets, so the limit
            // drops none.
            if (t < e && npending < 64) pending[npending++] = t;
            a++;
            continue;
        default:  // NOP, EMIT, SETEMIT
            a++;
            continue;
        }
    }
    if (open) vsgen_emit("    }\n");
    vsgen_emit("    return 0;\n");
}

void gen_structured() {
    emit_preamble();
    emit_registers("");
    emit_flags("");
    // The prototypes come first because a range may call one that stands later in the table.
    for (int i = 0; i < g.range_count; i++) vsgen_emit("int f%u_%u();\n", g.ranges[i].start, g.ranges[i].end);
    for (int i = 0; i < g.range_count; i++) {
        vsgen_emit("int f%u_%u() {\n", g.ranges[i].start, g.ranges[i].end);
        vsgen_gen_range_body(g.ranges[i]);
        vsgen_emit("}\n");
    }
    vsgen_emit("void main() {\n  Z0_SET\n");
    emit_fetch();
    // The result is ignored: END, BREAK and running to the end all lead to the outputs.
    vsgen_emit("  f%u_4096();\n", entry_point());
    vsgen_emit_outputs();
}

// ---- The dispatcher form

// Bodies nest 8 deep below the top level: a ninth is not run and ends the
// program, as on the CPU.
void push_text(u32 start, u32 final_, u32 ret, const char* rep, const char* inc, const char* loop) {
    // The emitted break leaves the switch, and the test after the switch then ends the step loop.
    // The check stands before the frame is written because the arrays have eight entries.
    vsgen_emit("      if (sp >= 8) { pc = 4096u; break; }\n");
    vsgen_emit(
        "      st_start[sp] = %uu; st_final[sp] = %uu; st_ret[sp] = %uu; st_rep[sp] = %s; st_inc[sp] = %s; st_loop[sp] "
        "= %s; sp++;\n",
        start, final_, ret, rep, inc, loop);
}

// BREAK leaves the innermost loop, or only the innermost call when that
// comes first (a call's frame is marked by repeats -1), as a subroutine's
// BREAK does in the structured form and on the CPU.
void break_text() {
    // Frames of an IF carry repeats 0 and no loop mark, so this loop discards them and stops at a
    // loop or a call. With no frame left the program ends.
    vsgen_emit("      while (sp > 0 && !st_loop[sp - 1] && st_rep[sp - 1] >= 0) sp--;\n");
    vsgen_emit("      if (sp == 0) { pc = 4096u; break; }\n");
    vsgen_emit("      pc = st_ret[sp - 1]; sp--; break;\n");
}

// One case from address a on.
void emit_case(u32 a) {
    // The case runs on through addresses without a label, so straight code costs one dispatch
    // step. It ends at the first flow instruction or just before the next label.
    vsgen_emit("    case %uu: {\n", a);
    for (;;) {
        const u32 w = word(a);
        const u32 op = opcode(w);
        const u32 next = a + 1;
        if (!is_flow(op) || flow_passes(op)) {
            vsgen_emit_instr(w);
            if (next >= 4096) {
                vsgen_emit("      pc = 4096u; break;\n");
                break;
            }
            // A labelled address may be the end of a body, so control has to return to the head of
            // the step loop, where pc is compared with the top frame's end.
            if (g.label[next]) {
                vsgen_emit("      pc = %uu; break;\n", next);
                break;
            }
            a = next;
            continue;
        }
        const u32 t = flow_target(w), n = flow_count(w);
        switch (op) {
        case op_end: vsgen_emit("      pc = 4096u; break;\n"); break;
        case op_break: break_text(); break;
        case op_breakc:
            vsgen_emit("      if (!%s) { pc = %uu; break; }\n", vsgen_cond_text(w).c_str(), next);
            break_text();
            break;
        case op_call:
        case op_callc:
        case op_callu:
            vsgen_emit("      if (%s) {\n", flow_condition(w).c_str());
            // The frame ends at t + n and returns to the next instruction. An empty body starts at
            // its own end and is popped before anything runs.
            push_text(t, t + n, next, "-1", "0", "false");
            vsgen_emit("      pc = %uu; } else pc = %uu;\n", t, next);
            vsgen_emit("      break;\n");
            break;
        case op_ifu:
        case op_ifc:
            vsgen_emit("      if (%s) {\n", flow_condition(w).c_str());
            // Both parts return to t + n. The then part ends at t, where the else part begins;
            // without its frame, control would run on into the else part.
            push_text(next, t, t + n, "0", "0", "false");
            vsgen_emit("      pc = %uu; } else {\n", next);
            push_text(t, t + n, t + n, "0", "0", "false");
            vsgen_emit("      pc = %uu; }\n", t);
            vsgen_emit("      break;\n");
            break;
        case op_loop: {
            const u32 i = (w >> 22) & 3;
            char rep[48], inc[48];
            // The frame holds the repeats still to come after the first pass, so a count of 2
            // gives three passes, as in the structured form.
            std::snprintf(rep, sizeof rep, "int(d.iu[%uu + Z0] & 0xffu)", i);
            std::snprintf(inc, sizeof inc, "(int(d.iu[%uu + Z0] << 8) >> 24)", i);
            vsgen_emit("      aL = int((d.iu[%uu + Z0] >> 8) & 0xffu);\n", i);
            push_text(next, t + 1, t + 1, rep, inc, "true");
            vsgen_emit("      pc = %uu; break;\n", next);
            break;
        }
        case op_jmpc: vsgen_emit("      pc = %s ? %uu : %uu; break;\n", vsgen_cond_text(w).c_str(), t, next); break;
        case op_jmpu:
            vsgen_emit("      pc = (bu(%uu) != %s) ? %uu : %uu; break;\n", (w >> 22) & 15, (w & 1) ? "true" : "false",
                       t, next);
            break;
        default: break;
        }
        break;
    }
    vsgen_emit("    }\n");
}

}  // namespace

int vsgen_check_range(u32 start, u32 end, int depth) {
    // Empty ranges and those starting past the program count as fine and are not recorded;
    // call_text gives 0 for them.
    if (start >= end || start >= 4096) return 0;
    // This also ends the walk of a recursive program: each further call raises the depth until it
    // is refused. The structured form therefore never holds a recursive function, which GLSL
    // forbids.
    if (depth >= 9) return refuse("nesting deeper than 8");
    int index = find_range(start, end);
    if (index >= 0) {
        // A range already checked at this depth or deeper needs no second walk. One reached deeper
        // than before is walked again, because its nested bodies move down with it and may now
        // pass the limit.
        if (g.ranges[index].depth >= depth) return 0;
        g.ranges[index].depth = u8(depth);
    } else {
        if (g.range_count == vsgen_range_limit) return refuse("too many ranges");
        index = g.range_count++;
        // The entry is made before the walk, which marks jumps in it and must find it again when
        // the range calls itself.
        g.ranges[index] = VsgenRange{u16(start), u16(end), u8(depth), 0};
    }
    return walk_range(index, start, end, depth);
}

// First finds which addresses can run and which must begin a case, then writes a loop around a
// switch on pc. It takes the programs the structured form refuses, backward jumps included, and
// fails only for an entry point outside the program.
int vsgen_gen_dispatcher() {
    const u32 entry = entry_point();
    if (entry >= 4096) return -1;
    g.reached.assign(4096, 0);
    g.label.assign(4096, 0);
    std::vector<u32> stack;
    stack.reserve(8192);
    g.label[entry] = 1;
    stack.push_back(entry);
    bool needs_stack = false;
    // A label makes an address begin a case; visit also queues it for the walk. Addresses past
    // 4095 need neither, since pc at or above 4096 ends the program.
    auto mark = [&](u32 a, bool visit) {
        if (a > 4095) return;
        g.label[a] = 1;
        if (visit && stack.size() < 8192) stack.push_back(a);
    };
    while (!stack.empty()) {
        u32 a = stack.back();
        stack.pop_back();
        while (a <= 4095 && !g.reached[a]) {
            g.reached[a] = 1;
            const u32 w = word(a);
            const u32 op = opcode(w);
            if (!is_flow(op) || flow_passes(op)) {
                a++;
                continue;
            }
            const u32 t = flow_target(w), n = flow_count(w);
            switch (op) {
            case op_end: break;
            case op_break: needs_stack = true; break;
            case op_breakc:
                needs_stack = true;
                mark(a + 1, true);
                break;
            case op_call:
            case op_callc:
            case op_callu:
                needs_stack = true;
                mark(t, true);
                mark(a + 1, true);
                // The end of a called body is labelled but not followed: it need not be reachable,
                // yet a case running into it must stop there so the frame can be popped.
                mark(t + n, false);
                break;
            case op_ifu:
            case op_ifc:
                needs_stack = true;
                mark(a + 1, true);
                mark(t, true);
                mark(t + n, true);
                break;
            case op_loop:
                needs_stack = true;
                mark(a + 1, true);
                if (t != 4095) mark(t + 1, true);
                break;
            case op_jmpc:
            case op_jmpu:
                mark(t, true);
                mark(a + 1, true);
                break;
            default: break;
            }
            break;
        }
    }

    emit_preamble();
    vsgen_emit("void main() {\n  Z0_SET\n");
    emit_registers("  ");
    emit_fetch();
    emit_flags("  ");
    // Programs whose only flow is jumps and END get neither the frame arrays nor the code that
    // pops them.
    if (needs_stack)
        vsgen_emit(
            "  uint st_final[8], st_ret[8], st_start[8]; int st_rep[8], st_inc[8]; bool st_loop[8]; int sp = 0;\n");
    vsgen_emit("  uint pc = %uu;\n", entry);
    // A step runs one case. The limit ends programs that would never stop, and the outputs are
    // then taken from the registers as they stand.
    vsgen_emit("  for (int steps = 0; steps < 65536; steps++) {\n");
    if (needs_stack) {
        vsgen_emit("    bool popped = true;\n");
        // Popping repeats because a frame's return address may itself be the end of the frame
        // around it, as with an IF that is the last thing in a LOOP. A loop with repeats left goes
        // back to its start and stops the popping.
        vsgen_emit("    while (popped && sp > 0) { popped = false; if (pc == st_final[sp - 1]) { int t = sp - 1;\n");
        vsgen_emit(
            "      if (st_loop[t]) { aL += st_inc[t]; if (st_rep[t] > 0) { st_rep[t]--; pc = st_start[t]; } else { pc "
            "= "
            "st_ret[t]; sp--; popped = true; } }\n");
        vsgen_emit("      else { pc = st_ret[t]; sp--; popped = true; } } }\n");
    }
    // Popping can move pc past the program, so it is tested before the switch as well as after it.
    vsgen_emit("    if (pc >= 4096u) break;\n");
    vsgen_emit("    switch (pc) {\n");
    for (u32 a = 0; a < 4096; a++)
        if (g.reached[a] && g.label[a]) emit_case(a);
    // A pc without a case ends the program.
    vsgen_emit("    default: pc = 4096u; break;\n");
    vsgen_emit("    }\n");
    vsgen_emit("    if (pc >= 4096u) break;\n");
    vsgen_emit("  }\n");
    vsgen_emit_outputs();
    return 0;
}

// Tries the structured form and falls back to the dispatcher with the reason in the report. The
// checks write no text, so the fallback starts from an empty buffer. It returns -1 only for an
// entry point of 4096 or more, and the text is then empty.
int vsgen_translate() {
    g.out.clear();
    g.range_count = 0;
    const u32 entry = entry_point();
    if (flat_mode()) {
        g.report = "dispatcher (VXN_VSGEN_FLAT)";
        g.refusal = "";
        if (entry >= 4096) {
            g.refusal = "entry point out of range";
            g.report = g.refusal;
        }
        return vsgen_gen_dispatcher();
    }
    if (entry >= 4096) {
        g.refusal = "entry point out of range";
        g.report = g.refusal;
        return vsgen_gen_dispatcher();
    }
    g.refusal = "";
    // The main range is entered by hand at depth 0, leaving eight levels for nested bodies. It
    // runs to 4096, which gives the function name that main calls.
    g.ranges[0] = VsgenRange{u16(entry), 4096, 0, 0};
    g.range_count = 1;
    if (walk_range(0, entry, 4096, 0) != 0) {
        g.report = g.refusal;
        // The partly filled table describes nothing the dispatcher emits, so vsgen_range_count
        // reports none.
        g.range_count = 0;
        return vsgen_gen_dispatcher();
    }
    g.report = "structured";
    gen_structured();
    return 0;
}

const char* vsgen_report() {
    return g.report;
}
const char* vsgen_refusal() {
    return g.refusal;
}
const char* vsgen_text(size_t* length) {
    if (length) *length = g.out.size();
    return g.out.c_str();
}
int vsgen_range_count() {
    return g.range_count;
}
const VsgenRange* vsgen_ranges() {
    return g.ranges;
}

int vsgen_glsl_opengl(const char* clip_z, const char** text, size_t* length) {
    // A non-null clip_z is what selects the OpenGL target. It is set back to null afterwards so
    // that a direct vsgen_translate writes Vulkan text again.
    g.clip_z = clip_z ? clip_z : "(z)";
    const int r = vsgen_translate();
    g.clip_z = nullptr;
    // On failure the caller's text and length are left untouched.
    if (r != 0) return -1;
    if (text) *text = g.out.c_str();
    if (length) *length = g.out.size();
    return 0;
}

// ---- The program key and the cache version

namespace {

// The 64-bit FNV offset basis and prime. mix takes whole 32-bit words instead of bytes, so its
// results are not those of standard FNV-1a.
constexpr u64 fnv_basis = 0xCBF29CE484222325ull;
constexpr u64 fnv_prime = 0x100000001B3ull;

u64 mix(u64 h, u32 w) {
    h = (h ^ w) * fnv_prime;
    // Multiplying carries differences only toward higher bits; this shift brings them back down to
    // the low ones.
    return h ^ (h >> 31);
}

// The program's part of the key, kept with the words it was made from:
// games upload the same program again every frame, which moves the
// generation but not the words, and comparing them costs far less than
// hashing them again.
constexpr u32 program_block_words = pica_program_words + pica_descriptor_words;
struct KeyCache {
    bool valid = false;
    u32 generation = 0;
    u64 hash = 0;
    u32 words[program_block_words];
};
KeyCache g_key;

// Room for the longest string: 6 characters for the name and space, 24 of the stamp, 3 for the
// level and 5 for the flat mark make 38, plus the terminator.
char g_version[48];
std::atomic<bool> g_version_made{false};

}  // namespace

// Covers what shapes the generated text: program, descriptors, entry point, attribute and output
// mapping. Uniform values are left out because the shader reads them at run time. The chosen
// target is not part of the key either.
u64 vsgen_program_key() {
    if (!g_key.valid || g_key.generation != pica_shader.generation) {
        // The comparison and the copy below run from program straight on into descriptors, which
        // works only while the two arrays are adjacent.
        static_assert(offsetof(PicaShaderUnit, descriptors) == pica_program_words * 4, "one block");
        const u32* block = pica_shader.program;
        if (!g_key.valid || std::memcmp(g_key.words, block, sizeof g_key.words) != 0) {
            u64 h = fnv_basis;
            for (u32 i = 0; i < pica_program_words; i++) h = mix(h, pica_shader.program[i]);
            for (u32 i = 0; i < pica_descriptor_words; i++) h = mix(h, pica_shader.descriptors[i]);
            g_key.hash = h;
            std::memcpy(g_key.words, block, sizeof g_key.words);
        }
        // Noted even when the words turned out the same, so the next call with this generation
        // skips the comparison.
        g_key.generation = pica_shader.generation;
        g_key.valid = true;
    }
    const u32* r = pica_regs.reg;
    u64 h = g_key.hash;
    h = mix(h, r[pica_reg_vs_entry] & 0xFFFF);
    h = mix(h, r[pica_reg_vs_input_map_low]);
    h = mix(h, r[pica_reg_vs_input_map_high]);
    h = mix(h, r[pica_reg_vs_output_mask]);
    // Two small counts share one word: five attributes and an output count of 3 give 4 | 0x300 =
    // 0x304.
    h = mix(h, u32(pica_vtx_attr_count() - 1) | ((r[pica_reg_output_count] << 8) & 0x700));
    // All seven map words go in, whatever the output count, so a change in one past the count also
    // changes the key.
    for (u32 i = 0; i < 7; i++) h = mix(h, r[pica_reg_output_map + i]);
    return h;
}

int vsgen_opt_level() {
    int level = g_opt.load();
    if (level < 0) {
        f64 v = 0;
        // Level 0 stands unless the switch gives a number up to 2. A refused value is reported
        // once, since the result is then kept.
        level = 0;
        const plat::SwitchNumber read = plat::switch_number("VXN_VSGEN_OPT", 0, 1e9, true, &v);
        if (read == plat::SwitchNumber::Read && v <= 2) level = int(v);  // above 2: level 0
        if (read == plat::SwitchNumber::Refused)
            pica_printf("vsgen: %s\n",
                        plat::switch_refusal("VXN_VSGEN_OPT", plat::env_get("VXN_VSGEN_OPT"), 0, 1e9).c_str());
        g_opt.store(level);
    }
    return level;
}

// Names what can change the output for an unchanged key: the stamp, the optimisation level and the
// flat switch. The string is built once and the pointer stays the same.
const char* vsgen_cache_version() {
    if (!g_version_made.load()) {
        std::snprintf(g_version, sizeof g_version, "vsgen %.24s O%d%s", TDW_VSGEN_STAMP, vsgen_opt_level(),
                      flat_mode() ? " flat" : "");
        g_version_made.store(true);
    }
    return g_version;
}

// Forgets the switches' answers, the version string made from them, the kept program hash and the
// last translation, so the next calls read the environment again.
void vsgen_test_reset() {
    g_flat.store(-1);
    g_opt.store(-1);
    g_version_made.store(false);
    g_key.valid = false;
    g.out.clear();
    g.range_count = 0;
    g.refusal = "";
    g.report = "";
}
