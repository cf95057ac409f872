/*
 * Builds a table of small PICA vertex shader programs, assembled word by word, each with its
 * uniforms, its inputs and the vertex it must produce. The cases are written with the encoders
 * defined further down (arith, mad, cmp, flow, desc), and table() builds them once, on first use.
 * load() puts one case into the global registers, shader memory and guest memory, and matches()
 * compares the vertex a run gave with the expected one, bit for bit. Because load() overwrites
 * that global state, a case has to be run before the next one is loaded.
 */
#include "vs_cases.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gpu/pica/pica_state.h"
#include "guest/cpu/guest_mem.h"

namespace vs_cases {

namespace {

constexpr f32 inf = INFINITY;
constexpr f32 nan = NAN;
// About 127.996, the limit to which the LITP case expects w to be clamped on either side. It is
// given as bits because matches() compares bits.
const f32 litp = std::bit_cast<f32>(0x42FFFE01u);

// Packs four component selectors of two bits, the first in the top bits: "xyzw" gives 0x1B. A
// single letter is repeated, so "y" gives 0x55. The string must have one or four letters, and a
// letter other than x, y or z counts as w.
u32 swizzle(const char* s) {
    const size_t n = std::strlen(s);
    u32 out = 0;
    for (size_t i = 0; i < 4; i++) {
        const char ch = s[n == 1 ? 0 : i];
        out = out << 2 | u32(ch == 'x' ? 0 : ch == 'y' ? 1 : ch == 'z' ? 2 : 3);
    }
    return out;
}

PicaVec4 vec(f32 x, f32 y, f32 z, f32 w) {
    return {{x, y, z, w}};
}

PicaVec4 all(f32 x) {
    return vec(x, x, x, x);
}

// The count of 3 is for the view vector, which has three floats and ends the 22 that matches()
// reads, so a fourth must not be written there.
void put(f32* to, const PicaVec4& v, int n = 4) {
    for (int i = 0; i < n; i++) to[i] = v.c[i];
}

// The uniforms c[first..last] = (i, i, i, i).
std::vector<std::pair<u32, PicaVec4>> counting(u32 first, u32 last) {
    std::vector<std::pair<u32, PicaVec4>> out;
    for (u32 i = first; i <= last; i++) out.push_back({i, all(f32(i))});
    return out;
}

const u32 d_all = desc("xyzw");

VsCase named(std::string name) {
    VsCase k;
    k.name = std::move(name);
    return k;
}
const PicaVec4 one4 = all(1);

// Cases that leave the output map alone expect o0 in pos, o1 in colour, o2 in tc0, o3 in tc1, o4
// in tc2, o5 in quat and o6 in view; tc0_w takes the z of o2. Fields a case does not set in
// expected must come out as that field's default, which is how several cases prove that an
// instruction was skipped.
std::vector<VsCase> build() {
    std::vector<VsCase> t;
    auto add = [&](VsCase k) { t.push_back(std::move(k)); };

    {
        VsCase k = named("MUL: 0 times infinity or NaN is +0");
        k.program = {arith(MUL, o(0), c(0), v(0), 0), flow(END)};
        k.descriptors = {d_all};
        k.uniforms = {{0, vec(0, -0.0f, 0, 1)}};
        k.inputs = {vec(inf, inf, nan, nan)};
        // Plain IEEE multiplication would give NaN in x, y and z. In w, 1 times NaN is still NaN,
        // so the zero rule must not swallow NaNs in general. The -0 in y must give +0, which the
        // bit comparison checks.
        put(k.expected.pos, vec(0, 0, 0, nan));
        add(k);
    }
    {
        VsCase k = named("DP4 and DP3 of zeros with NaNs are 0");
        k.program = {arith(DP4, o(0), c(0), v(0), 0), arith(DP3, o(5), c(0), v(0), 0), arith(MOV, o(6), c(1), 0, 0),
                     flow(END)};
        k.descriptors = {d_all};
        k.uniforms = {{0, vec(0, 0, -0.0f, 0)}, {1, vec(1, 2, 3, 4)}};
        k.inputs = {all(nan)};
        // The two dot products must leave pos and quat at zero, their default, so the MOV to o6
        // adds a nonzero result that fails if the program did not run at all.
        put(k.expected.view, vec(1, 2, 3, 0), 3);
        add(k);
    }
    {
        VsCase k = named("MAX and MIN take the second operand unless the first wins");
        k.program = {arith(MAX, o(0), c(0), v(0), 0), arith(MIN, o(5), c(0), v(0), 0), arith(MAX, o(6), c(2), v(1), 0),
                     arith(MIN, o(2), c(2), v(1), 0), flow(END)};
        k.descriptors = {d_all};
        // Comparing with NaN is false, so the second operand is taken: MAX(1, NaN) is NaN, but
        // MAX(NaN, 1) is 1. Nor does -0 beat +0, so view.z and tc0_w must be +0. Swapping the
        // operands in an implementation would break both results.
        k.uniforms = {{0, vec(1, nan, 1, nan)}, {2, vec(3, 1, -0.0f, 0)}};
        k.inputs = {vec(nan, 1, nan, 1), vec(2, 5, 0, 0)};
        put(k.expected.pos, vec(nan, 1, nan, 1));
        put(k.expected.quat, vec(nan, 1, nan, 1));
        put(k.expected.view, vec(3, 5, 0, 0), 3);
        k.expected.tc0[0] = 2;
        k.expected.tc0[1] = 1;
        k.expected.tc0_w = 0;
        add(k);
    }
    {
        VsCase k = named("RCP and RSQ are IEEE division and square root");
        k.program = {arith(RSQ, o(0), v(0), 0, 0), arith(RCP, o(5), v(0), 0, 1), arith(RSQ, o(6), v(0), 0, 2),
                     arith(RCP, o(2), v(0), 0, 3), flow(END)};
        k.descriptors = {desc("xyzw", "x"), desc("xyzw", "y"), desc("xyzw", "z"), desc("xyzw", "w")};
        // One component for each instruction, picked by its own descriptor: RSQ(-1) is NaN, RCP(0)
        // is infinity, RSQ(4) is 0.5 and RCP(-0) is minus infinity.
        k.inputs = {vec(-1, 0, 4, -0.0f)};
        put(k.expected.pos, all(nan));
        put(k.expected.quat, all(inf));
        put(k.expected.view, all(0.5f), 3);
        k.expected.tc0[0] = k.expected.tc0[1] = k.expected.tc0_w = -inf;
        add(k);
    }
    {
        VsCase k = named("FLR rounds down and keeps the sign of zero");
        k.program = {arith(FLR, o(0), v(0), 0, 0), arith(FLR, o(5), v(1), 0, 0), flow(END)};
        k.descriptors = {d_all};
        // 8388609 is 2^23 + 1, where floats have no fraction left, and 1e30 does not fit a 32-bit
        // integer, so rounding by way of an integer conversion would fail here.
        k.inputs = {vec(-0.5f, -0.0f, 2.5f, 8388609.0f), vec(nan, -1.5f, 1e30f, 0.999f)};
        put(k.expected.pos, vec(-1, -0.0f, 2, 8388609.0f));
        put(k.expected.quat, vec(nan, -2, 1e30f, 0));
        add(k);
    }
    {
        VsCase k = named("MOVA truncates toward zero and writes only its masked registers");
        k.program = {arith(MOVA, 0, v(0), 0, 1),
                     arith(MOV, o(0), c(13), 0, 0, a0x),
                     arith(MOV, o(5), c(13), 0, 0, a0y),
                     arith(MOVA, 0, v(1), 0, 2),
                     arith(MOV, o(6), c(13), 0, 0, a0x),
                     arith(MOV, o(2), c(13), 0, 0, a0y),
                     flow(END)};
        k.descriptors = {d_all, desc("xy"), desc("x")};
        k.uniforms = counting(0, 20);
        // The first MOVA sets a0x to -3 and a0y to 3, so c13 becomes c10 and c16. The second
        // writes a0x alone: -1.5 truncates to -1 and reads c12 (rounding down would read c11),
        // while a0y keeps its 3 and still reads c16.
        k.inputs = {vec(-3.9f, 3.9f, 0, 0), vec(-1.5f, 0, 0, 0)};
        put(k.expected.pos, all(10));
        put(k.expected.quat, all(16));
        put(k.expected.view, all(12), 3);
        k.expected.tc0[0] = k.expected.tc0[1] = k.expected.tc0_w = 16;
        add(k);
    }
    {
        VsCase k = named("relative uniform reads outside c0-c95 give (1, 1, 1, 1)");
        k.program = {
            arith(MOVA, 0, v(0), 0, 1),         arith(MOV, o(2), c(94), 0, 0, a0x), arith(MOV, o(5), c(95), 0, 0, a0x),
            arith(MOVA, 0, v(0), 0, 2),         arith(MOV, o(0), c(94), 0, 0, a0x), arith(MOVA, 0, v(0), 0, 3),
            arith(MOV, o(6), c(32), 0, 0, a0x), arith(MOV, o(3), c(33), 0, 0, a0x), flow(END)};
        k.descriptors = {d_all, desc("x", "y"), desc("x", "x"), desc("x", "z")};
        k.uniforms = {{95, vec(7, 8, 9, 10)}, {94, all(5)}, {32, all(3)}, {0, vec(2, 4, 6, 8)}};
        // The three MOVAs load a0x with y, x and z in turn. With 1, c94 becomes c95 (in range) and
        // c95 becomes c96 (out); with 5, c94 becomes c99 (out); with -33, c32 becomes c-1 (out)
        // and c33 becomes c0 (in). Both edges are thus tested from either side.
        k.inputs = {vec(5, 1, -33, 0)};
        k.expected.tc0[0] = 7;
        k.expected.tc0[1] = 8;
        k.expected.tc0_w = 9;
        put(k.expected.quat, one4);
        put(k.expected.pos, one4);
        put(k.expected.view, one4, 3);
        k.expected.tc1[0] = 2;
        k.expected.tc1[1] = 4;
        add(k);
    }
    {
        VsCase k = named("an entry point of 0x1000 runs nothing");
        k.entry = 0x1000;
        k.program = {arith(MOV, o(0), c(0), 0, 0), arith(MOV, o(1), c(0), 0, 0), flow(END)};
        k.descriptors = {d_all};
        k.uniforms = {{0, all(0.5f)}};
        k.inputs = {one4};
        k.output_count = 2;
        k.output_mask = 0x3;
        k.output_map[0] = 0x1F020100;  // position w and colour alpha are not mapped
        k.output_map[1] = 0x1F0A0908;
        // Mapped components stay 0 since neither MOV ran; had they run, these would be 0.5.
        // Position w and colour alpha, to which no output is mapped, default to 1.
        k.expected.pos[3] = 1;
        k.expected.colour[3] = 1;
        add(k);
    }
    {
        VsCase k = named("colour outputs are clamped to their absolute value");
        k.program = {arith(MOV, o(1), v(0), 0, 0), flow(END)};
        k.descriptors = {d_all};
        // The result is the smaller of the absolute value and 1, so -0.5 gives 0.5 and 3 gives 1.
        // NaN must give 1 as well, which depends on the order of operands in the minimum.
        k.inputs = {vec(-0.5f, 3, nan, 0.25f)};
        put(k.expected.colour, vec(0.5f, 1, 1, 0.25f));
        add(k);
    }
    {
        VsCase k = named("LOOP with count 0 runs its body once");
        // The first number of a LOOP is the last word of its body, not the word after it, and the
        // last number picks the int uniform. Here word 1 is repeated under int uniform 0, and the
        // count is the number of passes less one.
        k.program = {flow(LOOP, 1, 0, 0), arith(ADD, r(0), c(1), r(0), 0), arith(MOV, o(0), r(0), 0, 0), flow(END)};
        k.descriptors = {d_all};
        k.uniforms = {{1, one4}};
        k.ints[0] = int_uniform(0, 0, 1);
        put(k.expected.pos, one4);
        add(k);
    }
    {
        VsCase k = named("LOOP with count 255 runs its body 256 times");
        k.program = {flow(LOOP, 1, 0, 1), arith(ADD, r(0), c(1), r(0), 0), arith(MOV, o(0), r(0), 0, 0), flow(END)};
        k.descriptors = {d_all};
        k.uniforms = {{1, one4}};
        k.ints[1] = int_uniform(255, 0, 1);
        put(k.expected.pos, all(256));
        add(k);
    }
    {
        VsCase k = named("LOOP steps aL by its signed step after each pass");
        k.program = {flow(LOOP, 1, 0, 2), arith(ADD, r(1), c(0), r(1), 0, aL), arith(MOV, o(5), r(1), 0, 0),
                     arith(MOV, o(0), c(0), 0, 0, aL), flow(END)};
        k.descriptors = {d_all};
        k.uniforms = counting(0, 12);
        // A count of 3 makes four passes, with aL at 10, 8, 6 and 4, which sum to 28. The step is
        // also applied after the last pass, so the read behind the loop finds aL at 2.
        k.ints[2] = int_uniform(3, 10, -2);
        put(k.expected.quat, all(10 + 8 + 6 + 4));
        put(k.expected.pos, all(2));
        add(k);
    }
    {
        VsCase k = named("BREAK inside an IFU at the top level ends the program");
        // An IFU gives the word where its block ends and the length of the else part, here 3 and
        // 0. With no loop around it, the BREAK must stop the program, so the write to o5 at word 3
        // is not reached and quat stays zero.
        k.program = {flow(IFU, 3, 0, 0), arith(MOV, o(0), c(1), 0, 0), flow(BREAK), arith(MOV, o(5), c(1), 0, 0),
                     flow(END)};
        k.descriptors = {d_all};
        k.uniforms = {{1, one4}};
        k.bools = 1;
        put(k.expected.pos, one4);
        add(k);
    }
    {
        VsCase k = named("BREAK inside a LOOP body leaves the loop");
        k.program = {flow(LOOP, 2, 0, 0),          arith(ADD, r(0), c(1), r(0), 0), flow(BREAK),
                     arith(MOV, o(0), r(0), 0, 0), arith(MOV, o(5), c(1), 0, 0),    flow(END)};
        k.descriptors = {d_all};
        k.uniforms = {{1, one4}};
        // Without the BREAK this would make four passes and leave 4 in r0; the expected 1 shows
        // that the first pass ended the loop. The write to o5 shows that the program went on after
        // it.
        k.ints[0] = int_uniform(3, 0, 1);
        put(k.expected.pos, one4);
        put(k.expected.quat, one4);
        add(k);
    }
    for (u32 b : {1u, 0u}) {
        VsCase k =
            named(b ? "BREAK inside an IFU inside a LOOP leaves the loop" : "a false IFU inside a LOOP breaks nothing");
        // When the bool is clear, the IFU jumps to word 4, just past the last word of the loop
        // body at 3. That must still count as the end of a pass, not as leaving the loop, so all
        // four passes run and r0 reaches 4.
        k.program = {flow(LOOP, 3, 0, 0),          arith(ADD, r(0), c(1), r(0), 0), flow(IFU, 4, 0, 0), flow(BREAK),
                     arith(MOV, o(0), r(0), 0, 0), arith(MOV, o(5), c(1), 0, 0),    flow(END)};
        k.descriptors = {d_all};
        k.uniforms = {{1, one4}};
        k.bools = b;
        k.ints[0] = int_uniform(3, 0, 1);
        put(k.expected.pos, all(b ? 1 : 4));
        put(k.expected.quat, one4);
        add(k);
    }
    {
        VsCase k = named("BREAK inside a CALLed body only ends the call");
        // CALL takes the first word of the body and its length, so words 4 to 6 are called. The
        // BREAK at 5 skips the write to o6, and control returns to word 1. The NOP at 3 only keeps
        // the body apart from the main program.
        k.program = {flow(CALL, 4, 3), arith(MOV, o(5), c(1), 0, 0), flow(END), flow(NOP), arith(MOV, o(0), c(1), 0, 0),
                     flow(BREAK),      arith(MOV, o(6), c(1), 0, 0)};
        k.descriptors = {d_all};
        k.uniforms = {{1, one4}};
        put(k.expected.pos, one4);
        put(k.expected.quat, one4);
        add(k);
    }
    {
        VsCase k = named("END inside a CALLed body ends the program");
        // The body is words 3 and 4. Its END must not act as a return, so o5 at word 1 stays
        // unwritten and quat stays zero.
        k.program = {flow(CALL, 3, 2), arith(MOV, o(5), c(1), 0, 0), flow(END), arith(MOV, o(0), c(1), 0, 0),
                     flow(END)};
        k.descriptors = {d_all};
        k.uniforms = {{1, one4}};
        put(k.expected.pos, one4);
        add(k);
    }
    for (int levels : {8, 9}) {
        // Level n's body lies at 10n: it counts itself into o0 and calls the next.
        VsCase k = named(levels == 8 ? "eight nested levels run" : "a ninth nested level acts as END");
        k.program.assign(100, flow(NOP));
        k.program[0] = flow(CALL, 10, 3);
        k.program[1] = arith(MOV, o(5), c(1), 0, 0);
        k.program[2] = flow(END);
        for (int n = 1; n <= 9; n++) {
            k.program[10 * n] = arith(ADD, r(0), c(1), r(0), 0);
            k.program[10 * n + 1] = arith(MOV, o(0), r(0), 0, 0);
            // The last level has no call of its own. With 8 levels, the calls all return and word
            // 1 writes o5. With 9, the call made at level 8 is one too deep and ends the program,
            // so the count stays at 8 and o5 is left unwritten.
            if (n < levels) k.program[10 * n + 2] = flow(CALL, u32(10 * (n + 1)), 3);
        }
        k.descriptors = {d_all};
        k.uniforms = {{1, one4}};
        put(k.expected.pos, all(8));
        if (levels == 8) put(k.expected.quat, one4);
        add(k);
    }
    {
        VsCase k = named("a negated swizzled operand flips the sign of zeros too");
        k.program = {arith(MOV, o(0), v(0), 0, 0), arith(MOV, o(5), v(0), 0, 1), flow(END)};
        k.descriptors = {desc("xyzw", "x", true), desc("xyzw", "wzyx", true)};
        // The first MOV spreads x, so negating -0 must give +0 in the whole of pos, which is its
        // default. The second reverses the order and negates, giving -3, -2, -1 and +0. Computing
        // 0 - x would pass here, but a test for zero that skips the negation would not.
        k.inputs = {vec(-0.0f, 1, 2, 3)};
        put(k.expected.quat, vec(-3, -2, -1, 0));
        add(k);
    }
    {
        VsCase k = named("swizzles pick components and masks keep the others");
        k.program = {arith(MOV, o(0), v(0), 0, 0), arith(MOV, o(5), v(0), 0, 1), flow(END)};
        k.descriptors = {desc("xz", "wzyx"), desc("yw", "yxwz")};
        // The first descriptor reads (4, 3, 2, 1) and writes x and z; the second reads (2, 1, 4,
        // 3) and writes y and w. The mask therefore names destination components and does not
        // shift the source ones.
        k.inputs = {vec(1, 2, 3, 4)};
        put(k.expected.pos, vec(4, 0, 2, 0));
        put(k.expected.quat, vec(0, 1, 0, 3));
        add(k);
    }
    {
        VsCase k = named("CMP operations 6 and 7 always clear their flag");
        // The first comparison sets both flags, so that the second has something to clear. The
        // IFC, in its either-flag mode 0, must then take the else word at 4 and write o5 instead
        // of o0.
        k.program = {cmp(v(0), v(0), 0, eq, eq),   cmp(v(0), v(0), 0, never6, never7), flow(IFC, 4, 1, cond(1, 1, 0)),
                     arith(MOV, o(0), c(1), 0, 0), arith(MOV, o(5), c(1), 0, 0),       flow(END)};
        k.descriptors = {d_all};
        k.uniforms = {{1, one4}};
        k.inputs = {vec(1, 1, 0, 0)};
        put(k.expected.quat, one4);
        add(k);
    }
    {
        VsCase k = named("comparisons with NaN: only not-equal holds");
        // NaN against 1 sets x (not equal) and clears y (less), so the first IFC runs word 2 and
        // skips the else word 3. NaN against itself then clears both equal and greater-or-equal,
        // which the second IFC requires before o6 is written.
        k.program = {cmp(v(0), v(1), 0, ne, lt),   flow(IFC, 3, 1, cond(1, 0, 1)),
                     arith(MOV, o(0), c(1), 0, 0), arith(MOV, o(5), c(1), 0, 0),
                     cmp(v(0), v(0), 0, eq, ge),   flow(IFC, 7, 0, cond(0, 0, 1)),
                     arith(MOV, o(6), c(1), 0, 0), flow(END)};
        k.descriptors = {d_all};
        k.uniforms = {{1, one4}};
        k.inputs = {all(nan), one4};
        put(k.expected.pos, one4);
        put(k.expected.view, one4, 3);
        add(k);
    }
    {
        VsCase k = named("JMPC, JMPU, CALLC and CALLU follow their conditions");
        k.program.assign(22, flow(NOP));
        // The flags are x set (1 < 2) and y clear (3 < 2 fails). Mode 1 needs both to match, 2
        // looks at x and 3 at y. JMPU jumps on a set bool, or on a clear one when its second
        // number is 1. So the jumps at 3 and 5 are taken and those at 1 and 7 are not, leaving 2
        // in r0; the calls at 10 and 11 run and the one at 9 does not.
        const u32 words[] = {cmp(v(0), v(1), 0, lt, lt),      flow(JMPC, 3, 0, cond(1, 1, 1)),
                             arith(ADD, r(0), c(1), r(0), 0), flow(JMPC, 5, 0, cond(1, 0, 2)),
                             arith(ADD, r(0), c(1), r(0), 0), flow(JMPU, 7, 0, 3),
                             arith(ADD, r(0), c(1), r(0), 0), flow(JMPU, 9, 1, 3),
                             arith(ADD, r(0), c(1), r(0), 0), flow(CALLC, 20, 1, cond(0, 1, 3)),
                             flow(CALLU, 21, 1, 3),           flow(CALLC, 20, 1, cond(0, 0, 3)),
                             arith(MOV, o(0), r(0), 0, 0),    arith(MOV, o(5), r(1), 0, 0),
                             arith(MOV, o(6), r(2), 0, 0),    flow(END)};
        std::copy(std::begin(words), std::end(words), k.program.begin());
        k.program[20] = arith(ADD, r(2), c(1), r(2), 0);
        k.program[21] = arith(ADD, r(1), c(1), r(1), 0);
        k.descriptors = {d_all};
        k.uniforms = {{1, one4}};
        k.bools = 1 << 3;
        k.inputs = {vec(1, 3, 0, 0), vec(2, 2, 0, 0)};
        put(k.expected.pos, all(2));
        put(k.expected.quat, one4);
        put(k.expected.view, one4, 3);
        add(k);
    }
    {
        VsCase k = named("BREAKC leaves the loop when its condition holds");
        k.program = {flow(LOOP, 3, 0, 0),          arith(ADD, r(0), c(1), r(0), 0),
                     cmp(c(3), r(0), 0, le, le),   flow(BREAKC, 0, 0, cond(1, 0, 2)),
                     arith(MOV, o(0), r(0), 0, 0), flow(END)};
        k.descriptors = {d_all};
        k.uniforms = {{1, one4}, {3, all(3)}};
        // The count allows ten passes, but c3 <= r0 first holds when r0 reaches 3, so the BREAKC
        // ends the loop in the third.
        k.ints[0] = int_uniform(9, 0, 1);
        put(k.expected.pos, all(3));
        add(k);
    }
    {
        VsCase k = named("DP3, DP4, DPH and DST with their inverted forms");
        k.program = {arith(DP3, o(0), c(0), v(0), 0),
                     arith(DP4, o(5), c(0), v(0), 0),
                     arith(DPH, o(6), c(0), v(0), 0),
                     arith(DST, o(2), c(0), v(0), 0),
                     arith(DPHI, o(3), v(0), c(0), 0),
                     arith(DSTI, o(4), v(0), c(0), 0),
                     flow(END)};
        k.descriptors = {d_all};
        k.uniforms = {{0, vec(5, 6, 7, 8)}};
        // DP3 is 5 + 12 + 21 = 38, and DP4 adds 32. DPH takes the w of its first operand as 1, so
        // it adds the other w: 4 for DPH (42) but 8 for DPHI (46), where the operands are
        // exchanged. DST gives (1, y * y, z of the first, w of the second).
        k.inputs = {vec(1, 2, 3, 4)};
        put(k.expected.pos, all(38));
        put(k.expected.quat, all(70));
        put(k.expected.view, all(42), 3);
        k.expected.tc0[0] = 1;
        k.expected.tc0[1] = 12;
        k.expected.tc0_w = 7;
        k.expected.tc1[0] = k.expected.tc1[1] = 46;
        k.expected.tc2[0] = 1;
        k.expected.tc2[1] = 12;
        add(k);
    }
    {
        VsCase k = named("ADD, EX2, LG2, SGE and SLT with their inverted forms");
        k.program = {arith(ADD, o(0), c(0), v(0), 0),  arith(EX2, o(5), v(0), 0, 1),
                     arith(LG2, o(6), v(0), 0, 2),     arith(SGE, o(2), c(0), v(0), 0),
                     arith(SLT, o(3), c(0), v(0), 0),  arith(SGEI, o(4), v(0), c(0), 0),
                     arith(SLTI, o(1), v(0), c(0), 0), flow(END)};
        k.descriptors = {d_all, desc("xyzw", "z"), desc("xyzw", "w")};
        // The third component tests NaN: ADD passes it on, while SGE, SLT and SLTI all give 0 for
        // it. In the inverted forms v0 is the first operand, so SLTI compares 8 < 9 in w and gives
        // 1.
        k.uniforms = {{0, vec(1, 0, nan, 9)}};
        k.inputs = {vec(1, 2, 3, 8)};
        put(k.expected.pos, vec(2, 2, nan, 17));
        put(k.expected.quat, all(8));
        put(k.expected.view, all(3), 3);
        k.expected.tc0[0] = 1;
        k.expected.tc0[1] = 0;
        k.expected.tc0_w = 0;
        k.expected.tc1[0] = 0;
        k.expected.tc1[1] = 1;
        k.expected.tc2[0] = 1;
        k.expected.tc2[1] = 1;
        put(k.expected.colour, vec(0, 0, 0, 1));
        add(k);
    }
    {
        VsCase k = named("MAD and MADI with relative operands, negation and the zero rule");
        k.program = {arith(MOVA, 0, v(1), 0, 1),
                     mad(MAD, o(0), v(0), c(10), v(1), 0, a0x),
                     mad(MADI, o(5), v(0), v(1), c(11), 0, a0x),
                     mad(MAD, o(6), v(0), c(10), v(1), 2),
                     mad(MAD, o(2), v(2), c(20), v(1), 0),
                     flow(END)};
        k.descriptors = {d_all, desc("x"), desc("xyzw", "xyzw", false, "xyzw", false, "xyzw", true)};
        k.uniforms = counting(10, 13);
        k.uniforms.push_back({20, vec(inf, 0, nan, 1)});
        // a0x is 1, and it moves the uniform operand whichever place that has: MAD reads c11 (2 *
        // 11 + 1 = 23) and MADI reads c12 (2 * 1 + 12 = 14). Descriptor 2 negates the addend,
        // giving 2 * 10 - 1 = 19. In the last MAD, zero times infinity or NaN is 0 before the 1 is
        // added.
        k.inputs = {vec(2, 3, 4, 5), one4, vec(0, inf, 0, 1)};
        put(k.expected.pos, vec(23, 34, 45, 56));
        put(k.expected.quat, vec(14, 15, 16, 17));
        put(k.expected.view, vec(19, 29, 39, 0), 3);
        k.expected.tc0[0] = k.expected.tc0[1] = k.expected.tc0_w = 1;
        add(k);
    }
    {
        VsCase k = named("LITP clamps and sets the flags");
        k.program = {arith(LITP, o(0), v(0), 0, 0), flow(IFC, 3, 0, cond(0, 1, 1)), arith(MOV, o(5), c(1), 0, 0),
                     arith(LITP, r(1), v(1), 0, 0), arith(MOV, o(6), r(1), 0, 1),   flow(END)};
        k.descriptors = {d_all, desc("xyzw", "wzyx")};
        k.uniforms = {{1, one4}};
        // Negative x and y become 0, z passes through and w is clamped to the limit on both sides.
        // The IFC needs the x flag clear (from -1) and the y flag set (from 2). The second result
        // is read back reversed, because view has no w to show it in.
        k.inputs = {vec(-1, 2, 3, 200), vec(4, -5, 6, -300)};
        put(k.expected.pos, vec(0, 2, 3, litp));
        put(k.expected.quat, one4);
        put(k.expected.view, vec(-litp, 6, 0, 0), 3);
        add(k);
    }
    {
        VsCase k = named("the input map places attributes and the output mask skips registers");
        k.program = {arith(MOV, o(1), v(3), 0, 0), arith(MOV, o(3), v(0), 0, 0), arith(MOV, o(0), c(1), 0, 0),
                     flow(END)};
        k.descriptors = {d_all};
        k.uniforms = {{1, all(9)}};
        k.inputs = {vec(1, 2, 3, 4), vec(5, 6, 7, 8)};
        k.input_map = 0x03;  // attribute 0 to v3, attribute 1 to v0
        k.output_count = 2;
        // The mask selects o1 and o3, and the map entries go to the selected registers in order:
        // entry 0 belongs to o1 and entry 1 to o3. The 9s in o0 are not selected and must not show
        // up anywhere.
        k.output_mask = 0b1010;
        k.output_map[0] = 0x03020100;
        k.output_map[1] = 0x07060504;
        put(k.expected.pos, vec(1, 2, 3, 4));
        put(k.expected.quat, vec(5, 6, 7, 8));
        k.expected.colour[3] = 1;
        add(k);
    }
    {
        VsCase k = named("output map fields of 24 or more are ignored");
        k.program = {arith(MOV, o(0), v(0), 0, 0), flow(END)};
        k.descriptors = {d_all};
        k.inputs = {vec(1, 2, 3, 4)};
        k.output_count = 1;
        k.output_mask = 1;
        // The lowest byte is for x. Bytes 0x18 and 0x1E, for z and w, are 24 and 30 and so go
        // nowhere, which leaves pos.z at 0 and pos.w at its default of 1 instead of 3 and 4.
        k.output_map[0] = 0x1E180100;
        put(k.expected.pos, vec(1, 2, 0, 1));
        k.expected.colour[3] = 1;
        add(k);
    }
    {
        // The typical program: position through a 4x4 matrix, the view-space
        // position as the view vector, the normal through a 3x3 matrix and
        // normalised, a material colour, a transformed and a plain texture
        // coordinate.
        VsCase k = named("typical: a 4x4 transform, a normal transform, a colour and two texture coordinates");
        k.program = {arith(DP4, o(0), c(0), v(0), 0),  arith(DP4, o(0), c(1), v(0), 1),
                     arith(DP4, o(0), c(2), v(0), 2),  arith(DP4, o(0), c(3), v(0), 3),
                     arith(DP4, r(0), c(4), v(0), 0),  arith(DP4, r(0), c(5), v(0), 1),
                     arith(DP4, r(0), c(6), v(0), 2),  arith(MOV, o(6), r(0), 0, 4),
                     arith(DP3, r(1), c(8), v(1), 0),  arith(DP3, r(1), c(9), v(1), 1),
                     arith(DP3, r(1), c(10), v(1), 2), arith(DP3, r(1), r(1), r(1), 3),
                     arith(RSQ, r(1), r(1), 0, 5),     arith(MUL, o(5), r(1), r(1), 6),
                     arith(MUL, o(1), c(11), v(2), 7), arith(DP4, o(2), c(12), v(3), 0),
                     arith(DP4, o(2), c(13), v(3), 1), arith(MOV, o(3), v(4), 0, 7),
                     arith(MOV, o(2), v(3), 0, 2),     flow(END)};
        // Descriptors 0 to 3 write a single component each, so four dot products fill one vector.
        // Descriptor 5 turns the squared length kept in r1.w into its reciprocal root, and 6
        // multiplies by that w spread over all components.
        k.descriptors = {desc("x"),
                         desc("y"),
                         desc("z"),
                         desc("w"),
                         desc("xyz", "xyzw", true),
                         desc("w", "w"),
                         desc("xyzw", "xyzw", false, "w"),
                         d_all};
        k.uniforms = {{0, vec(2, 0, 0, 1)},     {1, vec(0, 3, 0, 2)},         {2, vec(0, 0, -1, 5)},
                      {3, vec(0, 0, 1, 0)},     {4, vec(1, 0, 0, 10)},        {5, vec(0, 1, 0, 20)},
                      {6, vec(0, 0, 1, 30)},    {8, vec(1, 0, 0, 0)},         {9, vec(0, 1, 0, 0)},
                      {10, vec(0, 0, 1, 0)},    {11, vec(0.5f, 1, 0.25f, 1)}, {12, vec(1, 0, 0, 0.5f)},
                      {13, vec(0, 1, 0, 0.25f)}};
        k.inputs = {vec(1, 2, 3, 1), vec(0, 3, 4, 0), vec(1, 0.5f, 1, 1), vec(0.25f, 0.5f, 0.75f, 1),
                    vec(0.125f, 0.875f, 0, 1)};
        put(k.expected.pos, vec(3, 8, 2, 3));
        put(k.expected.view, vec(-11, -22, -33, 0), 3);
        // Computed in the same steps as the shader, since matches() allows no rounding difference.
        // The normal (0, 3, 4) has length 5; w held the factor itself, so scaling it gives s * s.
        const f32 s = 1.0f / std::sqrt(25.0f);
        put(k.expected.quat, vec(0, 3 * s, 4 * s, s * s));
        put(k.expected.colour, vec(0.5f, 0.5f, 0.25f, 1));
        k.expected.tc0[0] = 0.75f;
        k.expected.tc0[1] = 0.75f;
        k.expected.tc0_w = 0.75f;
        k.expected.tc1[0] = 0.125f;
        k.expected.tc1[1] = 0.875f;
        add(k);
    }
    {
        // A program that never reaches its END (a JMPU back to itself on a
        // clear bool): every implementation stops it after 65536 steps with
        // the outputs it has written.
        VsCase k = named("a program that loops for ever stops at the step bound with its outputs as they are");
        // The second number of the JMPU makes it jump on a clear bool, and this case sets no bool.
        // The ADD keeps the loop body busy without touching an output, so o0 must keep what was
        // written before the loop.
        k.program = {arith(MOV, o(0), c(0), 0, 0), arith(ADD, r(0), r(0), c(1), 0), flow(JMPU, 1, 1, 0), flow(END)};
        k.descriptors = {d_all};
        k.uniforms = {{0, vec(0.5f, 0.25f, 0, 1)}, {1, all(1)}};
        k.inputs = {one4};
        put(k.expected.pos, vec(0.5f, 0.25f, 0, 1));
        add(k);
    }
    return t;
}

}  // namespace

// The mask has x in bit 3 down to w in bit 0, so "xz" is 10. Above it, each source takes a negate
// bit followed by eight swizzle bits, starting at bits 4, 13 and 22.
u32 desc(const char* mask, const char* s1, bool neg1, const char* s2, bool neg2, const char* s3, bool neg3) {
    u32 m = 0;
    for (const char* p = mask; *p; p++) m |= *p == 'x' ? 8 : *p == 'y' ? 4 : *p == 'z' ? 2 : 1;
    return m | u32(neg1) << 4 | swizzle(s1) << 5 | u32(neg2) << 13 | swizzle(s2) << 14 | u32(neg3) << 22 |
           swizzle(s3) << 23;
}

u32 arith(Op op, u32 dest, u32 src1, u32 src2, u32 descriptor, u32 index) {
    // A source field of seven bits can name a uniform, one of five bits cannot. The ordinary form
    // has the wide field first; these inverted opcodes have it second, which moves src1 up to bit
    // 14. The test relies on the four opcodes being consecutive in Op.
    if (op >= DPHI && op <= SLTI) return op << 26 | dest << 21 | index << 19 | src1 << 14 | src2 << 7 | descriptor;
    return op << 26 | dest << 21 | index << 19 | src1 << 12 | src2 << 7 | descriptor;
}

// The opcode takes just the top three bits, which leaves five for the descriptor, so a MAD can use
// descriptors 0 to 31. The wide source field is src2 in MAD and src3 in MADI. Nothing is masked: a
// value too large spills into its neighbour.
u32 mad(Op op, u32 dest, u32 src1, u32 src2, u32 src3, u32 descriptor, u32 index) {
    const u32 head = (op == MAD ? 7u : 6u) << 29 | dest << 24 | index << 22 | src1 << 17 | descriptor;
    return op == MAD ? head | src2 << 10 | src3 << 5 : head | src2 << 12 | src3 << 5;
}

u32 cmp(u32 src1, u32 src2, u32 descriptor, u32 op_x, u32 op_y, u32 index) {
    // op_x needs three bits and reaches bit 26, the lowest of the opcode, so an operation of 4 or
    // more raises the opcode by one. This works as long as CMP is even.
    return CMP << 26 | op_x << 24 | op_y << 21 | index << 19 | src1 << 12 | src2 << 7 | descriptor;
}

u32 flow(Op op, u32 dst, u32 num, u32 condition) {
    // The field at bit 22 holds a cond() value, a bool index or an int uniform index, depending on
    // the opcode.
    return op << 26 | condition << 22 | dst << 10 | num;
}

u32 cond(u32 x, u32 y, u32 mode) {
    return x << 3 | y << 2 | mode;
}

u32 int_uniform(u32 count, u32 start, i32 step) {
    // The step is cut to a byte first, or a negative one would fill the bits above it: (3, 10, -2)
    // gives 0x00FE0A03.
    return count | start << 8 | u32(u8(step)) << 16;
}

const std::vector<VsCase>& table() {
    static const std::vector<VsCase> t = build();
    return t;
}

// Finds the case by the start of its name, not by its place, so cases can be added freely but the
// "typical:" prefix has to stay. Without a match, the last case of the table is returned. The
// reference stays valid because the table is static and not changed after it is built.
const VsCase& typical() {
    static const VsCase& t = [&]() -> const VsCase& {
        for (const VsCase& k : table())
            if (k.name.rfind("typical:", 0) == 0) return k;
        return table().back();
    }();
    return t;
}

void load(const VsCase& c, u32 guest_address) {
    // Clearing comes first, so that nothing of the previous case survives: uniforms, descriptors
    // and program words that this case does not list read as zero.
    std::memset(&pica_regs, 0, sizeof pica_regs);
    std::memset(&pica_shader, 0, sizeof pica_shader);
    pica_input.imm_draw = 0;
    std::copy(c.program.begin(), c.program.end(), pica_shader.program);
    std::copy(c.descriptors.begin(), c.descriptors.end(), pica_shader.descriptors);
    for (const auto& [index, value] : c.uniforms) pica_shader.uniforms[index] = value;
    u32* g = pica_regs.reg;
    g[pica_reg_bool_uniforms] = c.bools;
    for (int i = 0; i < 4; i++) g[pica_reg_int_uniforms + i] = c.ints[i];
    g[pica_reg_vs_entry] = c.entry;
    g[pica_reg_vs_input_map_low] = u32(c.input_map);
    g[pica_reg_vs_input_map_high] = u32(c.input_map >> 32);
    g[pica_reg_output_count] = c.output_count;
    g[pica_reg_vs_output_mask] = c.output_mask;
    for (int k = 0; k < 7; k++) g[pica_reg_output_map + k] = c.output_map[k];
    // Every input a float32 vector of loader 0, one after another.
    std::vector<PicaVec4> inputs = c.inputs;
    // The attribute count is stored as n - 1, so at least one input is needed; a case without
    // inputs gets one vector that its program does not read.
    if (inputs.empty()) inputs.push_back({});
    const u32 n = u32(inputs.size());
    u32 formats[2] = {};
    u32 elements[2] = {};
    for (u32 i = 0; i < n; i++) {
        formats[i / 8] |= 0xFu << (4 * (i % 8));  // float32, four components
        elements[i / 8] |= i << (4 * (i % 8));
    }
    // Turns the guest's virtual address into a physical one: 0x1F000000 and up is video memory, at
    // 0x18000000, and lower addresses are taken as the linear heap, so 0x14000000 becomes
    // 0x20000000. The base register counts in units of 8 bytes, so the address must be a multiple
    // of 8.
    const u32 pa = guest_address >= 0x1F000000 ? guest_address - 0x07000000 : guest_address + 0x0C000000;
    g[pica_reg_attr_base] = pa / 8;
    g[pica_reg_attr_format_low] = formats[0];
    g[pica_reg_attr_format_high] = (formats[1] & 0xFFFF) | (n - 1) << 28;
    g[pica_reg_loader_first] = 0;
    g[pica_reg_loader_first + 1] = elements[0];
    // The upper half holds the stride, 16 bytes for each input, and above it the number of
    // elements. With 16 bits left for the second group of elements, twelve inputs are the most
    // that fit.
    g[pica_reg_loader_first + 2] = (elements[1] & 0xFFFF) | (16 * n) << 16 | n << 28;
    u8* p = guest_mem_range(guest_address, 16 * n);
    if (p) std::memcpy(p, inputs.data(), 16 * n);
}

// Stops at the first field that differs and describes it in why, which may be null and is left
// alone on a match. NaNs are equal whatever their bits, but +0 and -0 differ.
bool matches(const PicaVertex& got, const PicaVertex& want, std::string* why) {
    static const char* names[22] = {"pos.x",    "pos.y",    "pos.z",  "pos.w",  "colour.r", "colour.g",
                                    "colour.b", "colour.a", "tc0.u",  "tc0.v",  "tc1.u",    "tc1.v",
                                    "tc2.u",    "tc2.v",    "tc0.w",  "quat.x", "quat.y",   "quat.z",
                                    "quat.w",   "view.x",   "view.y", "view.z"};
    // Both vertices are read as 22 floats in memory order, so the names above must follow the
    // layout of PicaVertex, and a change to its fields needs a change here.
    f32 a[22], b[22];
    std::memcpy(a, &got, sizeof a);
    std::memcpy(b, &want, sizeof b);
    for (int i = 0; i < 22; i++) {
        const bool same = std::isnan(a[i]) ? std::isnan(b[i]) : std::bit_cast<u32>(a[i]) == std::bit_cast<u32>(b[i]);
        if (same) continue;
        if (why) {
            char text[96];
            std::snprintf(text, sizeof text, "%s is %g (%08x), should be %g (%08x)", names[i], a[i],
                          std::bit_cast<u32>(a[i]), b[i], std::bit_cast<u32>(b[i]));
            *why = text;
        }
        return false;
    }
    return true;
}

}  // namespace vs_cases
