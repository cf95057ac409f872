#include "gpu/pica/pica_vs.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vtx.h"
#include "gpu/pica/pool.h"

// How a vertex program runs here. Decoding an instruction word (fields,
// descriptor, swizzles, register kinds) costs more than most instructions
// themselves, and a draw runs the same few instructions for every vertex.
// So the program is decoded once into operations whose operands are byte
// offsets into one register file, and kept for as long as the words it was
// decoded from stay unchanged. Every operation then runs on four vertices at
// once, one in each lane of the host's vector registers: a swizzle is only a
// choice of which component to load and a write mask a choice of which to
// store. Control flow is the same for all four vertices unless it depends on
// a comparison; where the lanes disagree the four are run again one at a
// time (each copied into all lanes, so that its lanes cannot disagree).

namespace {

constexpr PicaVec4 ones = {{1, 1, 1, 1}};
constexpr int nan_report_limit = 2;
constexpr int step_line_limit = 3;  // step-bound lines in the whole run
// LITP's range for w: the floats with bits 0xC2FFFE01 and 0x42FFFE01.
constexpr f32 litp_w_limit = std::bit_cast<f32>(0x42FFFE01u);
// After four vertices had to be run one at a time, so many more are run that
// way before four are tried together again: a program whose lanes keep
// disagreeing then wastes little on attempts.
constexpr int single_after_split = 32;
// The vertices a part of a pool job takes at a time.
constexpr u32 pool_run = 64;

std::atomic<int> g_nan_reports{0};
std::atomic<int> g_step_lines{0};

// ---- Four lanes at once, as the host's vector registers hold them

using V4 = f32 __attribute__((vector_size(16)));
using M4 = i32 __attribute__((vector_size(16)));

template <int i0, int i1, int i2, int i3>
[[gnu::always_inline]] inline V4 shuffle(V4 a, V4 b) {
#if defined(__clang__)
    return __builtin_shufflevector(a, b, i0, i1, i2, i3);
#else
    return __builtin_shuffle(a, b, M4{i0, i1, i2, i3});
#endif
}

[[gnu::always_inline]] inline V4 load(const void* p) {
    V4 x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

[[gnu::always_inline]] inline V4 select(M4 m, V4 a, V4 b) {
    return (V4)(((M4)a & m) | ((M4)b & ~m));
}

[[gnu::always_inline]] inline V4 splat(f32 x) {
    return V4{x, x, x, x};
}

// The PICA's product: 0 times anything (infinity and NaN too) is +0.
[[gnu::always_inline]] inline V4 mul(V4 a, V4 b) {
    const V4 zero = {};
    const M4 either_zero = (a == zero) | (b == zero);
    return (V4)((M4)(a * b) & ~either_zero);
}

// ---- The register file

// One register of four vertices: component k (x, y, z, w) of lane l is
// c[k][l].
struct Lanes {
    V4 c[4];
};
static_assert(sizeof(Lanes) == 64, "a register's byte offset is its number times 64");

// v0-v15, o0-o15 and r0-r15 in the order of PicaShaderRegs, the float
// uniforms (the same value in every lane), and (1, 1, 1, 1) for uniform
// reads out of range, and zeros for outputs nothing maps.
constexpr u32 file_v = 0;
constexpr u32 file_o = 16;
constexpr u32 file_r = 32;
constexpr u32 file_regs = 48;  // v, o and r
constexpr u32 file_c = file_regs;
constexpr u32 file_ones = file_c + pica_uniform_count;
constexpr u32 file_zero = file_ones + 1;
constexpr u32 file_size = file_zero + 1;
static_assert(file_regs <= 64, "the registers an operation reads are bits of a u64");
static_assert(file_size * sizeof(Lanes) <= 0x10000, "operands are 16-bit byte offsets");

struct Machine {
    Lanes f[file_size];
    M4 a0x, a0y;
    M4 cmp_x, cmp_y;  // 0 or 1 in each lane
    i32 aL;           // the same in every lane: only loops write it
    u32 steps_left;   // of the vertex's step bound
};

// Rows into columns: element i of vector j becomes element j of vector i.
[[gnu::always_inline]] inline void transpose(V4& r0, V4& r1, V4& r2, V4& r3) {
    const V4 t0 = shuffle<0, 4, 1, 5>(r0, r1);  // x0 x1 y0 y1
    const V4 t1 = shuffle<0, 4, 1, 5>(r2, r3);
    const V4 t2 = shuffle<2, 6, 3, 7>(r0, r1);  // z0 z1 w0 w1
    const V4 t3 = shuffle<2, 6, 3, 7>(r2, r3);
    r0 = shuffle<0, 1, 4, 5>(t0, t1);
    r1 = shuffle<2, 3, 6, 7>(t0, t1);
    r2 = shuffle<0, 1, 4, 5>(t2, t3);
    r3 = shuffle<2, 3, 6, 7>(t2, t3);
}

// Four vectors (one a lane) as the four components of a register.
[[gnu::always_inline]] inline void to_lanes(const PicaVec4* const row[4], Lanes& out) {
    V4 r0 = load(row[0]), r1 = load(row[1]), r2 = load(row[2]), r3 = load(row[3]);
    transpose(r0, r1, r2, r3);
    out.c[0] = r0;
    out.c[1] = r1;
    out.c[2] = r2;
    out.c[3] = r3;
}

[[gnu::always_inline]] inline void broadcast(const PicaVec4& v, Lanes& out) {
    for (int k = 0; k < 4; k++) out.c[k] = splat(v.c[k]);
}

// ---- Decoded operations

enum Kind : u8 {
    k_undecoded,  // not part of the decoded program
    k_none,
    k_add,
    k_dp3,
    k_dp4,
    k_dph,
    k_dst,
    k_ex2,
    k_lg2,
    k_litp,
    k_mul,
    k_sge,
    k_slt,
    k_flr,
    k_max,
    k_min,
    k_rcp,
    k_rsq,
    k_mova,
    k_mov,
    k_cmp,
    k_mad,
    k_break,
    k_end,
    k_breakc,
    k_call,
    k_callc,
    k_callu,
    k_ifu,
    k_ifc,
    k_loop,
    k_jmpc,
    k_jmpu,
};

// The operation of each opcode below 0x30 (0x30 and up are MADI and MAD).
constexpr Kind kind_of[0x30] = {
    k_add,   k_dp3,  k_dp4,  k_dph,    k_dst,  k_ex2,   k_lg2,   k_litp,  // 0x00
    k_mul,   k_sge,  k_slt,  k_flr,    k_max,  k_min,   k_rcp,   k_rsq,   // 0x08
    k_none,  k_none, k_mova, k_mov,    k_none, k_none,  k_none,  k_none,  // 0x10
    k_dph,   k_dst,  k_sge,  k_slt,    k_none, k_none,  k_none,  k_none,  // 0x18: the inverted forms
    k_break, k_none, k_end,  k_breakc, k_call, k_callc, k_callu, k_ifu,   // 0x20
    k_ifc,   k_loop, k_none, k_none,   k_jmpc, k_jmpu,  k_cmp,   k_cmp,   // 0x28
};

// How many sources each operation reads.
int sources_of(Kind k) {
    switch (k) {
    case k_add:
    case k_dp3:
    case k_dp4:
    case k_dph:
    case k_dst:
    case k_mul:
    case k_sge:
    case k_slt:
    case k_max:
    case k_min:
    case k_cmp: return 2;
    case k_ex2:
    case k_lg2:
    case k_litp:
    case k_flr:
    case k_rcp:
    case k_rsq:
    case k_mova:
    case k_mov: return 1;
    case k_mad: return 3;
    default: return 0;
    }
}

constexpr u8 no_descriptor = 0xFF;

struct VsOp {
    u8 kind;
    u8 mask;       // write mask: bit 3 x, bit 2 y, bit 1 z, bit 0 w
    u8 rel;        // the wide source's offset: 0 none, 1 a0.x, 2 a0.y, 3 aL
    u8 wide;       // which source is the wide one
    u16 dest;      // the destination register's byte offset in the file
    u16 rel_base;  // the wide source's uniform, when rel is set
    // Each source's components as byte offsets in the file, swizzle
    // applied; a relative source's are offsets within its register.
    u16 off[3][4];
    u32 neg[3];  // each source's sign flip
    // What the operation was decoded from, to tell whether it still holds.
    u32 word;
    u32 descriptor;
    u8 descriptor_index;  // no_descriptor for control flow
};

// The decoded program: the operations of every word reachable from the entry
// points run so far, by address.
struct Code {
    std::mutex mutex;  // preparing; running only reads
    VsOp ops[pica_program_words];
    u16 decoded[pica_program_words];  // the addresses holding an operation
    u32 count;
    u64 reads;                              // registers of the file (below file_regs) some operation reads
    u32 uniforms[pica_uniform_count / 32];  // uniforms some operation reads without an offset
    bool by_loop_counter;                   // some operation reads c[n + aL]: any uniform
    // Addresses still to decode from: each decoded word adds at most two.
    u16 pending[2 * pica_program_words + 1];
};
static_assert(pica_uniform_count % 32 == 0, "the uniforms read are bits of u32 words");

Code g_code;

void decode_source(VsOp& op, int s, u32 source, u32 swizzle, u32 negate, u32 index) {
    u32 reg;
    if (source < 0x10) {
        reg = file_v + source;
    } else if (source < 0x20) {
        reg = file_r + source - 0x10;
    } else {
        reg = file_c + source - 0x20;
    }
    u32 base = reg * sizeof(Lanes);
    if (source >= 0x20 && index) {
        op.rel = u8(index);
        op.wide = u8(s);
        op.rel_base = u16(source - 0x20);
        base = 0;
    }
    for (int k = 0; k < 4; k++) op.off[s][k] = u16(base + (swizzle >> (6 - 2 * k) & 3) * sizeof(V4));
    op.neg[s] = negate ? 0x80000000u : 0;
}

u32 dest_reg(u32 dest) {
    return dest < 0x10 ? file_o + dest : file_r + dest - 0x10;
}

// The operation of the word at pc, and what it reads noted in the code.
void decode(u32 pc) {
    const u32 w = pica_shader.program[pc];
    const u32 opcode = w >> 26;
    VsOp op = {};
    op.word = w;
    op.descriptor_index = no_descriptor;
    u32 src[3] = {};
    u32 index = 0;
    int wide = 0;
    if (opcode >= 0x30) {
        // MAD and MADI: the wide, relative operand is src2 (MAD) or src3.
        const bool madi = opcode < 0x38;
        op.kind = k_mad;
        op.descriptor_index = u8(w & 0x1F);
        index = w >> 22 & 3;
        src[0] = w >> 17 & 0x1F;
        src[1] = madi ? w >> 12 & 0x1F : w >> 10 & 0x7F;
        src[2] = madi ? w >> 5 & 0x7F : w >> 5 & 0x1F;
        wide = madi ? 2 : 1;
        op.dest = u16(dest_reg(w >> 24 & 0x1F) * sizeof(Lanes));
    } else {
        op.kind = kind_of[opcode];
        if (opcode < 0x20 || opcode >= 0x2E) {
            // Source 1 is the wide, relative operand, except in the inverted forms.
            const bool inverted = opcode >= 0x18 && opcode <= 0x1B;
            op.descriptor_index = u8(w & 0x7F);
            index = w >> 19 & 3;
            src[0] = inverted ? w >> 14 & 0x1F : w >> 12 & 0x7F;
            src[1] = inverted ? w >> 7 & 0x7F : w >> 7 & 0x1F;
            wide = inverted ? 1 : 0;
            op.dest = u16(dest_reg(w >> 21 & 0x1F) * sizeof(Lanes));
        }
    }
    op.wide = u8(wide);
    const int n = sources_of(Kind(op.kind));
    if (op.descriptor_index != no_descriptor) {
        const u32 d = pica_shader.descriptors[op.descriptor_index];
        op.descriptor = d;
        op.mask = u8(d & 0xF);
        for (int s = 0; s < n; s++) {
            const u32 swizzle = d >> (5 + 9 * s) & 0xFF;
            const u32 negate = d >> (4 + 9 * s) & 1;
            decode_source(op, s, src[s], swizzle, negate, s == wide ? index : 0);
            if (op.rel && op.wide == s) {
                if (op.rel == 3) g_code.by_loop_counter = true;
            } else if (src[s] < 0x20) {
                g_code.reads |= u64(1) << (op.off[s][0] / sizeof(Lanes));
            } else {
                const u32 u = src[s] - 0x20;
                g_code.uniforms[u / 32] |= 1u << (u % 32);
            }
        }
    }
    g_code.ops[pc] = op;
    g_code.decoded[g_code.count++] = u16(pc);
}

// Decodes every word that running from pc can reach: the words that follow
// each other, and the targets of calls, conditionals, loops and jumps.
void decode_from(u32 root) {
    u32 n = 0;
    g_code.pending[n++] = u16(root);
    while (n) {
        u32 pc = g_code.pending[--n];
        for (; pc < pica_program_words && g_code.ops[pc].kind == k_undecoded; pc++) {
            decode(pc);
            const u32 w = g_code.ops[pc].word;
            const u32 dst = w >> 10 & 0xFFF;
            const u32 num = w & 0xFF;
            auto reach = [&](u32 target) {
                if (target < pica_program_words && g_code.ops[target].kind == k_undecoded)
                    g_code.pending[n++] = u16(target);
            };
            const Kind k = Kind(g_code.ops[pc].kind);
            if (k == k_break || k == k_end) break;
            if (k == k_call || k == k_callc || k == k_callu || k == k_jmpc || k == k_jmpu) reach(dst);
            if (k == k_ifu || k == k_ifc) {
                reach(dst);
                reach(dst + num);
            }
            if (k == k_loop) reach(dst + 1);
        }
    }
}

void forget_code() {
    for (u32 i = 0; i < g_code.count; i++) g_code.ops[g_code.decoded[i]].kind = k_undecoded;
    g_code.count = 0;
    g_code.reads = 0;
    for (u32& u : g_code.uniforms) u = 0;
    g_code.by_loop_counter = false;
}

// Makes the decoded program match the program words and descriptors as they
// are now, and reach from root. Comparing the words themselves rather than
// trusting the upload generation also keeps the program when a game uploads
// the same words again, as many do for every draw.
void prepare_code(u32 root) {
    for (u32 i = 0; i < g_code.count; i++) {
        const u32 pc = g_code.decoded[i];
        const VsOp& op = g_code.ops[pc];
        if (op.word != pica_shader.program[pc] ||
            (op.descriptor_index != no_descriptor && op.descriptor != pica_shader.descriptors[op.descriptor_index])) {
            forget_code();
            break;
        }
    }
    if (root < pica_program_words && g_code.ops[root].kind == k_undecoded) decode_from(root);
}

// ---- Running the operations

enum Result : int { ran_to_end = 0, reached_end = 1, reached_break = 2, lanes_differ = 3, step_bound = 4 };

// A relative source's register: c[n + aL], or c[n + a0] gathered lane by lane.
const char* relative_base(const Machine& m, const VsOp& op, Lanes& gathered) {
    if (op.rel == 3) {
        const u32 n = op.rel_base + u32(m.aL);
        return reinterpret_cast<const char*>(&m.f[n < pica_uniform_count ? file_c + n : file_ones]);
    }
    const M4 a = op.rel == 1 ? m.a0x : m.a0y;
    const PicaVec4* row[4];
    for (int l = 0; l < 4; l++) {
        const u32 n = op.rel_base + u32(a[l]);
        row[l] = n < pica_uniform_count ? &pica_shader.uniforms[n] : &ones;
    }
    to_lanes(row, gathered);
    return reinterpret_cast<const char*>(&gathered);
}

// Source s's four components, swizzled, every sign flipped when negated (of
// zeros and NaNs too).
template <int s>
[[gnu::always_inline]] inline void fetch(const Machine& m, const VsOp& op, V4 out[4]) {
    const char* base = reinterpret_cast<const char*>(m.f);
    Lanes gathered;
    if (op.rel && op.wide == s) base = relative_base(m, op, gathered);
    const M4 sign = M4{} + i32(op.neg[s]);
    const u16* off = op.off[s];
    // Written out: as a loop the components went through memory.
    out[0] = (V4)((M4)load(base + off[0]) ^ sign);
    out[1] = (V4)((M4)load(base + off[1]) ^ sign);
    out[2] = (V4)((M4)load(base + off[2]) ^ sign);
    out[3] = (V4)((M4)load(base + off[3]) ^ sign);
}

[[gnu::always_inline]] inline Lanes& dest(Machine& m, const VsOp& op) {
    return *reinterpret_cast<Lanes*>(reinterpret_cast<char*>(m.f) + op.dest);
}

[[gnu::always_inline]] inline void store(Machine& m, const VsOp& op, V4 x, V4 y, V4 z, V4 w) {
    Lanes& d = dest(m, op);
    if (op.mask & 8) d.c[0] = x;
    if (op.mask & 4) d.c[1] = y;
    if (op.mask & 2) d.c[2] = z;
    if (op.mask & 1) d.c[3] = w;
}

[[gnu::always_inline]] inline void store_all(Machine& m, const VsOp& op, V4 v) {
    store(m, op, v, v, v, v);
}

// A scalar function in each lane.
template <typename F>
[[gnu::always_inline]] inline V4 each(V4 x, F f) {
    return V4{f(x[0]), f(x[1]), f(x[2]), f(x[3])};
}

// Toward zero; NaN and values outside the i32 range give its lowest value.
i32 to_int(f32 x) {
    return (x >= -2147483648.0f && x < 2147483648.0f) ? i32(x) : INT32_MIN;
}

M4 compare(u32 op, V4 a, V4 b) {
    switch (op) {
    case 0: return (a == b) & 1;
    case 1: return (a != b) & 1;
    case 2: return (a < b) & 1;
    case 3: return (a <= b) & 1;
    case 4: return (a > b) & 1;
    case 5: return (a >= b) & 1;
    default: return M4{};
    }
}

// 1 or 0 when the lanes agree, -1 when they do not.
int agreed(M4 t) {
    const i32 all = t[0] & t[1] & t[2] & t[3];
    const i32 any = t[0] | t[1] | t[2] | t[3];
    return all ? 1 : any ? -1 : 0;
}

int condition(const Machine& m, u32 w) {
    const M4 x_ok = m.cmp_x == i32(w >> 25 & 1);
    const M4 y_ok = m.cmp_y == i32(w >> 24 & 1);
    switch (w >> 22 & 3) {
    case 0: return agreed(x_ok | y_ok);
    case 1: return agreed(x_ok & y_ok);
    case 2: return agreed(x_ok);
    default: return agreed(y_ok);
    }
}

bool bool_uniform(u32 w) {
    return pica_regs.reg[pica_reg_bool_uniforms] >> (w >> 22 & 0xF) & 1;
}

// Runs the words [pc, end) (never past word 4095) at a nesting depth; the top
// level is depth 0, and a body one level past the limit is not run and ends
// the program.
int run(Machine& m, u32 pc, u32 end, int depth) {
    if (depth > pica_vs_nesting_limit) return reached_end;
    if (end > pica_program_words) end = pica_program_words;
    const VsOp* ops = g_code.ops;
    const V4 one = splat(1.0f);
    while (pc < end) {
        if (m.steps_left == 0) return step_bound;
        m.steps_left--;
        const VsOp& op = ops[pc];
        V4 a[4], b[4], c[4];
        switch (op.kind) {
        case k_add:
            fetch<0>(m, op, a);
            fetch<1>(m, op, b);
            store(m, op, a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]);
            break;
        case k_dp3:
            fetch<0>(m, op, a);
            fetch<1>(m, op, b);
            store_all(m, op, (mul(a[0], b[0]) + mul(a[1], b[1])) + mul(a[2], b[2]));
            break;
        case k_dp4:
            fetch<0>(m, op, a);
            fetch<1>(m, op, b);
            store_all(m, op, ((mul(a[0], b[0]) + mul(a[1], b[1])) + mul(a[2], b[2])) + mul(a[3], b[3]));
            break;
        case k_dph:
            fetch<0>(m, op, a);
            fetch<1>(m, op, b);
            store_all(m, op, ((mul(a[0], b[0]) + mul(a[1], b[1])) + mul(a[2], b[2])) + b[3]);
            break;
        case k_dst:
            fetch<0>(m, op, a);
            fetch<1>(m, op, b);
            store(m, op, one, mul(a[1], b[1]), a[2], b[3]);
            break;
        case k_ex2:
            fetch<0>(m, op, a);
            store_all(m, op, each(a[0], [](f32 x) { return std::exp2(x); }));
            break;
        case k_lg2:
            fetch<0>(m, op, a);
            store_all(m, op, each(a[0], [](f32 x) { return std::log2(x); }));
            break;
        case k_litp:
            fetch<0>(m, op, a);
            store(m, op, each(a[0], [](f32 x) { return std::fmax(x, 0.0f); }),
                  each(a[1], [](f32 x) { return std::fmax(x, 0.0f); }), a[2],
                  each(a[3], [](f32 x) { return std::fmin(std::fmax(x, -litp_w_limit), litp_w_limit); }));
            m.cmp_x = (a[0] >= V4{}) & 1;
            m.cmp_y = (a[1] >= V4{}) & 1;
            break;
        case k_mul:
            fetch<0>(m, op, a);
            fetch<1>(m, op, b);
            store(m, op, mul(a[0], b[0]), mul(a[1], b[1]), mul(a[2], b[2]), mul(a[3], b[3]));
            break;
        case k_sge:  // false with a NaN
            fetch<0>(m, op, a);
            fetch<1>(m, op, b);
            store(m, op, (V4)((a[0] >= b[0]) & (M4)one), (V4)((a[1] >= b[1]) & (M4)one), (V4)((a[2] >= b[2]) & (M4)one),
                  (V4)((a[3] >= b[3]) & (M4)one));
            break;
        case k_slt:
            fetch<0>(m, op, a);
            fetch<1>(m, op, b);
            store(m, op, (V4)((a[0] < b[0]) & (M4)one), (V4)((a[1] < b[1]) & (M4)one), (V4)((a[2] < b[2]) & (M4)one),
                  (V4)((a[3] < b[3]) & (M4)one));
            break;
        case k_flr: {
            fetch<0>(m, op, a);
            auto floor = [](f32 x) { return std::floor(x); };
            store(m, op, each(a[0], floor), each(a[1], floor), each(a[2], floor), each(a[3], floor));
            break;
        }
        case k_max:
            fetch<0>(m, op, a);
            fetch<1>(m, op, b);
            store(m, op, select(a[0] > b[0], a[0], b[0]), select(a[1] > b[1], a[1], b[1]),
                  select(a[2] > b[2], a[2], b[2]), select(a[3] > b[3], a[3], b[3]));
            break;
        case k_min:
            fetch<0>(m, op, a);
            fetch<1>(m, op, b);
            store(m, op, select(a[0] < b[0], a[0], b[0]), select(a[1] < b[1], a[1], b[1]),
                  select(a[2] < b[2], a[2], b[2]), select(a[3] < b[3], a[3], b[3]));
            break;
        case k_rcp:
            fetch<0>(m, op, a);
            store_all(m, op, one / a[0]);
            break;
        case k_rsq:
            fetch<0>(m, op, a);
            store_all(m, op, one / each(a[0], [](f32 x) { return std::sqrt(x); }));
            break;
        case k_mova: {
            fetch<0>(m, op, a);
            if (op.mask & 8) m.a0x = M4{to_int(a[0][0]), to_int(a[0][1]), to_int(a[0][2]), to_int(a[0][3])};
            if (op.mask & 4) m.a0y = M4{to_int(a[1][0]), to_int(a[1][1]), to_int(a[1][2]), to_int(a[1][3])};
            break;
        }
        case k_mov:
            fetch<0>(m, op, a);
            store(m, op, a[0], a[1], a[2], a[3]);
            break;
        case k_cmp:
            fetch<0>(m, op, a);
            fetch<1>(m, op, b);
            m.cmp_x = compare(op.word >> 24 & 7, a[0], b[0]);
            m.cmp_y = compare(op.word >> 21 & 7, a[1], b[1]);
            break;
        case k_mad:
            fetch<0>(m, op, a);
            fetch<1>(m, op, b);
            fetch<2>(m, op, c);
            store(m, op, mul(a[0], b[0]) + c[0], mul(a[1], b[1]) + c[1], mul(a[2], b[2]) + c[2],
                  mul(a[3], b[3]) + c[3]);
            break;
        case k_break: return reached_break;
        case k_end: return reached_end;
        case k_breakc: {
            const int t = condition(m, op.word);
            if (t < 0) return lanes_differ;
            if (t) return reached_break;
            break;
        }
        case k_call:
        case k_callc:
        case k_callu: {
            const u32 w = op.word;
            int taken = 1;
            if (op.kind == k_callc) taken = condition(m, w);
            if (op.kind == k_callu) taken = bool_uniform(w);
            if (taken < 0) return lanes_differ;
            if (taken) {
                // A BREAK only ends the call.
                const u32 dst = w >> 10 & 0xFFF;
                const int result = run(m, dst, dst + (w & 0xFF), depth + 1);
                if (result == reached_end || result == lanes_differ || result == step_bound) return result;
            }
            break;
        }
        case k_ifu:
        case k_ifc: {
            const u32 w = op.word;
            const int taken = op.kind == k_ifu ? int(bool_uniform(w)) : condition(m, w);
            if (taken < 0) return lanes_differ;
            const u32 dst = w >> 10 & 0xFFF;
            const u32 num = w & 0xFF;
            const int result = taken ? run(m, pc + 1, dst, depth + 1) : run(m, dst, dst + num, depth + 1);
            if (result) return result;
            pc = dst + num;
            continue;
        }
        case k_loop: {
            const u32 w = op.word;
            const u32 i = pica_regs.reg[pica_reg_int_uniforms + (w >> 22 & 3)];
            const u32 dst = w >> 10 & 0xFFF;
            m.aL = i32(i >> 8 & 0xFF);
            const i32 step = i8(i >> 16 & 0xFF);
            for (u32 pass = 0; pass <= (i & 0xFF); pass++) {
                const int result = run(m, pc + 1, dst + 1, depth + 1);
                if (result == reached_end || result == lanes_differ || result == step_bound) return result;
                if (result == reached_break) break;
                m.aL += step;
            }
            pc = dst + 1;
            continue;
        }
        case k_jmpc:
        case k_jmpu: {  // JMPU: on a bool that differs from bit 0
            const u32 w = op.word;
            const int taken = op.kind == k_jmpc ? condition(m, w) : int(bool_uniform(w) != (w & 1));
            if (taken < 0) return lanes_differ;
            if (taken) {
                const u32 dst = w >> 10 & 0xFFF;
                if (dst >= end) return ran_to_end;
                pc = dst;
                continue;
            }
            break;
        }
        default: break;  // no effect
        }
        pc++;
    }
    return ran_to_end;
}

// ---- The machine's set-up

// Puts the uniforms into the file, with the constant registers; every
// register of v, o and r 0. With all, every uniform, else those the decoded
// program reads.
void machine_start(Machine& m, bool all) {
    for (u32 i = 0; i < file_regs; i++) m.f[i] = Lanes{};
    broadcast(ones, m.f[file_ones]);
    m.f[file_zero] = Lanes{};
    all = all || g_code.by_loop_counter;
    for (u32 u = 0; u < pica_uniform_count; u++)
        if (all || (g_code.uniforms[u / 32] >> (u % 32) & 1)) broadcast(pica_shader.uniforms[u], m.f[file_c + u]);
    m.a0x = m.a0y = m.cmp_x = m.cmp_y = M4{};
    m.aL = 0;
    m.steps_left = pica_vs_step_limit;
}

void machine_from(Machine& m, const PicaShaderRegs& r) {
    machine_start(m, true);
    for (int i = 0; i < 16; i++) {
        broadcast(r.v[i], m.f[file_v + i]);
        broadcast(r.o[i], m.f[file_o + i]);
        broadcast(r.r[i], m.f[file_r + i]);
    }
    m.a0x = M4{} + r.a0x;
    m.a0y = M4{} + r.a0y;
    m.aL = r.aL;
    m.cmp_x = M4{} + r.cmp_x;
    m.cmp_y = M4{} + r.cmp_y;
}

PicaVec4 lane_of(const Lanes& x, int lane) {
    return {{x.c[0][lane], x.c[1][lane], x.c[2][lane], x.c[3][lane]}};
}

void machine_to(const Machine& m, PicaShaderRegs& r) {
    for (int i = 0; i < 16; i++) {
        r.v[i] = lane_of(m.f[file_v + i], 0);
        r.o[i] = lane_of(m.f[file_o + i], 0);
        r.r[i] = lane_of(m.f[file_r + i], 0);
    }
    r.a0x = m.a0x[0];
    r.a0y = m.a0y[0];
    r.aL = m.aL;
    r.cmp_x = m.cmp_x[0];
    r.cmp_y = m.cmp_y[0];
}

// ---- The processed vertex

void nan_report(const Machine& m, int lane, u32 index) {
    if (g_nan_reports.fetch_add(1) >= nan_report_limit) return;
    const u32* g = pica_regs.reg;
    pica_printf("sw: NaN vertex idx=%u entry=%x nattr=%u perm=%08x:%08x fmt=%08x:%08x base=%08x\n", index,
                g[pica_reg_vs_entry] & 0xFFFF, (g[pica_reg_attr_format_high] >> 28) + 1, g[pica_reg_vs_input_map_low],
                g[pica_reg_vs_input_map_high], g[pica_reg_attr_format_low], g[pica_reg_attr_format_high],
                g[pica_reg_attr_base]);
    for (int i = 0; i < 8; i++) {
        const PicaVec4 v = lane_of(m.f[file_v + i], lane);
        const PicaVec4 t = lane_of(m.f[file_r + i], lane);
        pica_printf("    v%d=(%g %g %g %g) r%d=(%g %g %g %g)\n", i, v.c[0], v.c[1], v.c[2], v.c[3], i, t.c[0], t.c[1],
                    t.c[2], t.c[3]);
    }
    for (int i = 0; i < 8; i++) {
        const f32* c = pica_shader.uniforms[i].c;
        pica_printf("    c%d=(%g %g %g %g)\n", i, c[0], c[1], c[2], c[3]);
    }
    for (int k = 0; k < 3; k++) {
        const u32* l = g + pica_reg_loader_first + 3 * k;
        pica_printf("    loader%d off=%08x comps=%08x hi=%08x\n", k, l[0], l[1], l[2]);
    }
    pica_printf("    uniform mode reg 0x2C0=%08x\n", g[pica_reg_uniform_index]);
}

// The semantic slot (0-23) of each float of PicaVertex.
constexpr u8 field_slot[22] = {0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15, 22, 23, 16, 4, 5, 6, 7, 18, 19, 20};
constexpr int field_colour = 4;

// What the registers say about shading any vertex of the current draw,
// decoded once: the attribute layout, the input map, the entry point, where
// each float of the processed vertex comes from, and which registers each
// group of vertices must start from 0.
struct ShadePlan {
    PicaVtxLayout layout;
    u8 input_reg[pica_attr_limit];
    u32 entry;  // 4096 or more: nothing runs
    // Each float of PicaVertex as a register component: its vector's index
    // in the file.
    u16 field[22];
    u8 clear[file_regs];
    u32 clears;
};

void plan_shading(ShadePlan* p) {
    const u32* g = pica_regs.reg;
    pica_vtx_layout(&p->layout);
    const u64 input_map = u64(g[pica_reg_vs_input_map_low]) | u64(g[pica_reg_vs_input_map_high]) << 32;
    for (int i = 0; i < pica_attr_limit; i++) p->input_reg[i] = u8(input_map >> (4 * i) & 0xF);
    p->entry = g[pica_reg_vs_entry] & 0xFFFF;
    // Unwritten semantics are 0, but position w and colour alpha are 1.
    constexpr u32 vectors = sizeof(Lanes) / sizeof(V4);
    u16 slot[24];
    for (u16& s : slot) s = u16(file_zero * vectors);
    slot[3] = slot[11] = u16(file_ones * vectors);
    // Output j takes the next map register when its mask bit is set, until
    // the output count is reached; fields of 24 or more name nothing, and a
    // later output to the same semantic wins.
    u64 clear = g_code.reads;
    const u32 count = g[pica_reg_output_count] & 7;
    const u32 written = g[pica_reg_vs_output_mask];
    u32 k = 0;
    for (u32 j = 0; j < 16 && k < count; j++) {
        if (!(written >> j & 1)) continue;
        const u32 map = g[pica_reg_output_map + k];
        for (u32 c = 0; c < 4; c++) {
            const u32 s = map >> (8 * c) & 0x1F;
            if (s >= 24) continue;
            slot[s] = u16((file_o + j) * vectors + c);
            clear |= u64(1) << (file_o + j);
        }
        k++;
    }
    for (int f = 0; f < 22; f++) p->field[f] = slot[field_slot[f]];
    // The NaN report shows the inputs and temporaries as the vertex left them.
    if (pica_sw_sample()) clear = ~u64(0);
    p->clears = 0;
    for (u32 i = 0; i < file_regs; i++)
        if (clear >> i & 1) p->clear[p->clears++] = u8(i);
}

// The processed vertices of the lanes: each float of PicaVertex is one
// register component across the lanes, so four floats of four vertices are
// one transposition. Lanes past the last vertex repeat it, with the same
// results to the bit, so that all four are written unconditionally.
void build_vertices(const ShadePlan& p, const Machine& m, PicaVertex* const out[4], int lanes) {
    const V4* file = reinterpret_cast<const V4*>(m.f);
    V4 x[24];
    for (int f = 0; f < 22; f++) x[f] = file[p.field[f]];
    x[22] = x[23] = V4{};
    const V4 one = splat(1.0f);
    for (int c = 0; c < 4; c++) {
        const V4 a = (V4)((M4)x[field_colour + c] & 0x7FFFFFFF);
        x[field_colour + c] = select(a < one, a, one);  // NaN gives 1 as well
    }
    char* to[4];
    for (int l = 0; l < 4; l++) to[l] = reinterpret_cast<char*>(out[l < lanes ? l : lanes - 1]);
    auto group = [&](int g, V4 r[4]) {
        r[0] = x[4 * g];
        r[1] = x[4 * g + 1];
        r[2] = x[4 * g + 2];
        r[3] = x[4 * g + 3];
        transpose(r[0], r[1], r[2], r[3]);
    };
    for (int g = 0; g < 5; g++) {
        V4 r[4];
        group(g, r);
        for (int l = 0; l < 4; l++) std::memcpy(to[l] + g * sizeof(V4), &r[l], sizeof(V4));
    }
    // The last group holds only view.y and view.z.
    V4 r[4];
    group(5, r);
    for (int l = 0; l < 4; l++) std::memcpy(to[l] + 5 * sizeof(V4), &r[l], sizeof(PicaVertex) - 5 * sizeof(V4));
}

// Shades up to four vertices, each in a lane of its own (a single vertex in
// all four): the registers from 0, the inputs, the program from its entry.
int shade_lanes(const ShadePlan& p, Machine& m, const u32* index, int lanes) {
    for (u32 i = 0; i < p.clears; i++) m.f[p.clear[i]] = Lanes{};
    m.a0x = m.a0y = m.cmp_x = m.cmp_y = M4{};
    m.aL = 0;
    PicaVec4 attributes[4][pica_attr_limit];
    int n = 0;
    for (int l = 0; l < lanes; l++) n = pica_vtx_load_with(p.layout, index[l], attributes[l]);
    // Missing lanes repeat the last vertex (callers give at least one).
    const int last = lanes > 0 ? lanes - 1 : 0;
    const PicaVec4* lane[4];
    for (int l = 0; l < 4; l++) lane[l] = attributes[l < lanes ? l : last];
    for (int i = 0; i < n; i++) {
        const PicaVec4* row[4] = {lane[0] + i, lane[1] + i, lane[2] + i, lane[3] + i};
        to_lanes(row, m.f[file_v + p.input_reg[i]]);
    }
    // The top level runs as a body of its own that BREAK ends as END does.
    if (p.entry >= pica_program_words) return ran_to_end;
    m.steps_left = pica_vs_step_limit;
    const int result = run(m, p.entry, pica_program_words, 0);
    if (result == step_bound) {
        const int n = g_step_lines.fetch_add(1, std::memory_order_relaxed);
        if (n < step_line_limit)
            pica_printf(
                "pica: a vertex program (entry %x) ran %u steps without reaching its end: the vertex keeps "
                "its outputs as they are%s\n",
                p.entry, pica_vs_step_limit, n + 1 == step_line_limit ? " (no more of these)" : "");
    }
    return result;
}

void finish(const ShadePlan& p, const Machine& m, const u32 index[4], PicaVertex* const out[4], int lanes) {
    build_vertices(p, m, out, lanes);
    for (int l = 0; l < lanes; l++)
        if (std::isnan(out[l]->pos[0]) && pica_sw_sample()) nan_report(m, l, index[l]);
}

// A run of a draw's vertices on one thread.
struct Shader {
    const ShadePlan& plan;
    Machine m;
    int single = 0;  // vertices still to run one at a time

    explicit Shader(const ShadePlan& p) : plan(p) { machine_start(m, false); }

    void one(u32 index, PicaVertex* out) {
        shade_lanes(plan, m, &index, 1);
        finish(plan, m, &index, &out, 1);
    }

    void four(const u32 index[4], PicaVertex* const out[4], int lanes) {
        if (lanes > 1 && single == 0) {
            if (shade_lanes(plan, m, index, lanes) != lanes_differ) {
                finish(plan, m, index, out, lanes);
                return;
            }
            single = single_after_split;
        }
        for (int l = 0; l < lanes; l++) one(index[l], out[l]);
        single = single > lanes ? single - lanes : 0;
    }
};

PicaShadeJob g_job;
ShadePlan g_plan;         // the posted draw's
std::atomic<u32> g_next;  // the first vertex of the list no part has taken yet

// The vertices j of the list from begin below end (and below the count, read
// again after every vertex), four at a time.
void shade_run(Shader& shader, const PicaShadeJob& job, u32 begin, u32 end) {
    u32 j = begin;
    while (j < end && j < *job.count) {
        u32 index[4];
        PicaVertex* out[4];
        int lanes = 0;
        for (; lanes < 4 && j < end && j < *job.count; lanes++, j++) {
            index[lanes] = job.fetch[j];
            out[lanes] = &job.out[job.slots[j]];
        }
        shader.four(index, out, lanes);
    }
}

void prepare(u32 root) {
    std::lock_guard<std::mutex> lock(g_code.mutex);
    prepare_code(root);
}

}  // namespace

PicaVec4 pica_vs_operand(const PicaShaderRegs* regs, u32 source, u32 swizzle, int negate, int address_index) {
    Machine m;
    machine_from(m, *regs);
    VsOp op = {};
    decode_source(op, 0, source & 0x7F, swizzle & 0xFF, negate ? 1 : 0, u32(address_index) & 3);
    V4 x[4];
    fetch<0>(m, op, x);
    return {{x[0][0], x[1][0], x[2][0], x[3][0]}};
}

int pica_vs_exec(PicaShaderRegs* regs, u32 start, u32 end) {
    prepare(start);
    Machine m;
    machine_from(m, *regs);
    m.steps_left = pica_vs_step_limit;
    const int result = run(m, start, end, 1);
    machine_to(m, *regs);
    return result;
}

PicaVertex* pica_vs_run(PicaVertex* out, u32 index) {
    ShadePlan plan;
    prepare(pica_regs.reg[pica_reg_vs_entry] & 0xFFFF);
    plan_shading(&plan);
    Shader(plan).one(index, out);
    return out;
}

void pica_vs_job(int, int workers) {
    const PicaShadeJob& job = g_job;
    Shader shader(g_plan);
    if (workers == 1) {
        shade_run(shader, job, 0, ~0u);
        return;
    }
    // The parts take runs of the list in turn until none is left, rather than
    // a fixed share each: a part whose thread woke late or was held up by the
    // system leaves its share to the others, which go on shading meanwhile.
    // A run is long enough that two parts seldom write the same cache lines.
    for (;;) {
        const u32 j = g_next.fetch_add(pool_run, std::memory_order_relaxed);
        if (j >= *job.count) return;
        shade_run(shader, job, j, j + pool_run);
    }
}

void pica_vs_shade(const PicaShadeJob& job) {
    // The registers and the shader unit stay as they are for the whole draw,
    // so one plan serves every vertex of it.
    prepare(pica_regs.reg[pica_reg_vs_entry] & 0xFFFF);
    plan_shading(&g_plan);
    g_job = job;
    g_next.store(0, std::memory_order_relaxed);  // published by the posting
    if (*job.count > pica_vs_pool_threshold)
        gpu_pool_run(pica_vs_job, true);  // the parts share the vertices out: any thread may run one
    else
        pica_vs_job(0, 1);
}

void pica_vs_test_reset() {
    pica_sw_sample_forget();
    g_nan_reports = 0;
    g_step_lines = 0;
}
