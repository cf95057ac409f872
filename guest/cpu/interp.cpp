// The fallback interpreter's entries: the cache of decoded instructions, the
// step that runs one instruction from it, the stretch of steps the run loop
// hands over, and the one-instruction entry of the native code.
//
// Every guest instruction outside the native-code module runs through here,
// so decoding is done once per instruction word: each host thread keeps a
// direct-mapped table of decoded instructions, keyed by the address and the
// state, and checked against the instruction bits in guest memory at every
// step. The check makes the cache follow every change of the code, whoever
// made it (the loader, a patch, or the guest's own stores, which stamp no
// page generation), at the cost of one load that the decode would read anyway.
//
// A decoded instruction also notes whether native code existed at its
// address, so that a stretch of steps asks the module's lookup only there,
// and whether it can move the program counter elsewhere than on: after the
// others a stretch goes on from the address it has in hand, so that fetching
// the next instruction does not wait for the store of r[15] to come back.
// Code changes only take native functions away (the lookup then says no); a
// newly loaded module changes native_code_generation, and the cache starts
// afresh.
//
// ARM code, the common case, runs in a loop of its own: the most common
// forms (interp_arm_ops.h) run in place rather than through a call, with
// the flags and the program counter in host registers until the stretch
// ends or a handler is called.
#include "guest/cpu/interp.h"

#include <cstdlib>

#include "guest/cpu/interp_arm_ops.h"
#include "guest/cpu/interp_internal.h"
#include "guest/cpu/native.h"

using namespace interp;

namespace {

constexpr u32 cache_entries = 1u << 15;
static_assert((cache_entries & (cache_entries - 1)) == 0, "the index is a mask");

struct DecodeCache {
    u32 generation;  // native_code_generation when the notes were made
    InterpOp ops[cache_entries];
};

// No valid entry has this key: an ARM tag is even, and a Thumb word is a halfword.
constexpr u32 empty_tag = 0xFFFFFFFF;
constexpr u32 empty_word = 0xFFFFFFFF;

thread_local DecodeCache* t_cache = nullptr;

struct CacheOwner {
    DecodeCache* cache = nullptr;
    ~CacheOwner() {
        std::free(cache);
        t_cache = nullptr;
    }
};

void clear(DecodeCache* c) {
    c->generation = native_code_generation();
    for (InterpOp& op : c->ops) {
        op = InterpOp{};
        op.tag = empty_tag;
        op.word = empty_word;
        op.fn = interp_refuse;
    }
}

// The thread's cache, made on its first use; null without memory for one.
__attribute__((noinline)) DecodeCache* make_cache() {
    auto* c = static_cast<DecodeCache*>(std::malloc(sizeof(DecodeCache)));
    if (!c) return nullptr;
    clear(c);
    static thread_local CacheOwner owner;
    owner.cache = c;
    t_cache = c;
    return c;
}

inline u64 key_of(const InterpOp* op) {
    u64 k;
    std::memcpy(&k, &op->tag, sizeof k);
    return k;
}

void decode(InterpOp* op, u32 pc, u32 bits, u32 thumb) {
    if (thumb)
        interp_decode_thumb(op, pc, bits);
    else
        interp_decode_arm(op, pc, bits);
    // Every register a handler writes is named by one of these fields (a
    // field that names no core register only sends the instruction the
    // slower way).
    if (op->rd == 15 || op->rn == 15 || op->rm == 15 || op->rs == 15) op->jumps = jump_any;
    op->native = native_lookup(pc, thumb) != nullptr;
    // The ARM stretch looks for the stop marker only after the others.
    if (pc == native_stop_marker - 4) op->fast = 0;
}

__attribute__((noinline)) void decode_into(InterpOp* op, u32 pc, u32 bits, u32 thumb) {
    decode(op, pc, bits, thumb);
}

// The decoded instruction at pc in the state thumb names, decoded now if the
// cache holds another one in its place.
inline InterpOp* fetch(DecodeCache* cache, u32 pc, u32 thumb) {
    if (!thumb) {
        u32 word = interp::load32(pc);
        InterpOp* op = &cache->ops[(pc >> 2) & (cache_entries - 1)];
        if (__builtin_expect(key_of(op) != (u64(word) << 32 | pc), 0)) decode_into(op, pc, word, 0);
        return op;
    }
    u32 half = interp::load16(pc);
    InterpOp* op = &cache->ops[(pc >> 1) & (cache_entries - 1)];
    if (__builtin_expect(key_of(op) != (u64(half) << 32 | pc | 1), 0)) decode_into(op, pc, half, 1);
    return op;
}

// Runs a decoded instruction; r[15] still holds its address.
inline int run(CpuContext* ctx, const InterpOp* op, u32 pc) {
    u32 width = (op->tag & 1) ? 2 : 4;
    if (op->cond != interp_cond_always && !interp::cond_passed(ctx, op->cond)) {
        ctx->r[15] = pc + width;
        return 0;
    }
    ctx->r[15] = pc + 2 * width;
    return op->fn(ctx, op);
}

// Without memory for a cache each step decodes into a record of its own.
__attribute__((noinline)) int step_uncached(CpuContext* ctx) {
    InterpOp op;
    u32 pc = ctx->r[15];
    decode(&op, pc, ctx->thumb ? interp::load16(pc) : interp::load32(pc), ctx->thumb);
    return run(ctx, &op, pc);
}

// Native code at pc ends a stretch before the instruction there.
inline bool native_at(const CpuContext* ctx, u32 pc) {
    return native_lookup(pc, ctx->thumb) != nullptr;
}

// Without a cache: interp_step's way, one lookup after every instruction.
__attribute__((noinline)) int run_uncached(CpuContext* ctx, u64 max_steps, u64* steps) {
    u64 n = 0;
    int r;
    for (;;) {
        r = step_uncached(ctx);
        if (r != 0 || ctx->r[15] == native_stop_marker || native_at(ctx, ctx->r[15])) break;
        if (++n >= max_steps) break;
    }
    *steps = n;
    return r;
}

// Returned by a stretch when an instruction has changed the state.
constexpr int stretch_switched = 2;

// Instructions in one state, from op (fetched at *at), until interp_run's
// ends or a change of state; *count and *at follow the instructions. The
// next address comes from the decoded instruction (the next one, or a direct
// branch's target), not from r[15], except after the jumps that may go
// anywhere: loading r[15] would wait for the handler's store to it. For the
// same reason only ctx, op, pc and n live across the handler's call.
template <bool THUMB>
__attribute__((always_inline)) inline int stretch(CpuContext* ctx, DecodeCache* cache, InterpOp* op, u64 max_steps,
                                                  u64* count, u32* at) {
    constexpr u32 width = THUMB ? 2 : 4;
    u64 n = *count;
    u32 pc = *at;
    int r = 0;
    for (;;) {
        bool switched = false;
        if (op->cond != interp_cond_always && !interp::cond_passed(ctx, op->cond)) {
            pc += width;
            ctx->r[15] = pc;
        } else {
            ctx->r[15] = pc + 2 * width;
            r = op->fn(ctx, op);
            if (r != 0) break;
            u32 jumps = op->jumps;
            if (__builtin_expect(jumps == jump_any, 0)) {
                pc = ctx->r[15];
                switched = ctx->thumb != THUMB;
            } else if (jumps == jump_direct) {
                pc = op->imm;
            } else {
                pc += width;
            }
        }
        if (pc == native_stop_marker) break;
        if (n + 1 >= max_steps) {
            // The budget ends with this instruction unless native code follows it.
            if (!native_at(ctx, pc)) n++;
            break;
        }
        if (__builtin_expect(switched, 0)) {
            r = stretch_switched;
            break;
        }
        op = fetch(cache, pc, THUMB);
        if (op->native && native_at(ctx, pc)) break;
        n++;
    }
    *count = n;
    *at = pc;
    return r;
}

// Every form that InterpOp::fast names, in the order of the kinds, as
// TDW_FAST(label, kind, handler).
#define TDW_FAST_DP_S(OPC, S)                                                                    \
    TDW_FAST(k_dp_##OPC##_##S##_imm, fast_dp(OPC, S, sh_imm), (arm_dp_with<OPC, S, sh_imm>))     \
    TDW_FAST(k_dp_##OPC##_##S##_reg, fast_dp(OPC, S, sh_reg), (arm_dp_with<OPC, S, sh_reg>))     \
    TDW_FAST(k_dp_##OPC##_##S##_lsl, fast_dp(OPC, S, sh_lsl_i), (arm_dp_with<OPC, S, sh_lsl_i>)) \
    TDW_FAST(k_dp_##OPC##_##S##_lsr, fast_dp(OPC, S, sh_lsr_i), (arm_dp_with<OPC, S, sh_lsr_i>)) \
    TDW_FAST(k_dp_##OPC##_##S##_asr, fast_dp(OPC, S, sh_asr_i), (arm_dp_with<OPC, S, sh_asr_i>))
#define TDW_FAST_DP(OPC) TDW_FAST_DP_S(OPC, false) TDW_FAST_DP_S(OPC, true)
#define TDW_FAST_LDST_M(L, B, M)                                                                               \
    TDW_FAST(k_ldst_##L##_##B##_##M##_imm, fast_ldst(L, B, M, fo_imm), (arm_ldst_with<L, B, M, sh_imm, true>)) \
    TDW_FAST(k_ldst_##L##_##B##_##M##_reg, fast_ldst(L, B, M, fo_reg), (arm_ldst_with<L, B, M, sh_reg, true>)) \
    TDW_FAST(k_ldst_##L##_##B##_##M##_lsl, fast_ldst(L, B, M, fo_lsl), (arm_ldst_with<L, B, M, sh_lsl_i, true>))
#define TDW_FAST_LDST(L, B) \
    TDW_FAST_LDST_M(L, B, ix_offset) TDW_FAST_LDST_M(L, B, ix_pre) TDW_FAST_LDST_M(L, B, ix_post)
// clang-format off
#define TDW_FAST_FORMS \
    TDW_FAST_DP(0) TDW_FAST_DP(1) TDW_FAST_DP(2) TDW_FAST_DP(3) TDW_FAST_DP(4) TDW_FAST_DP(5) TDW_FAST_DP(6) \
    TDW_FAST_DP(7) TDW_FAST_DP(8) TDW_FAST_DP(9) TDW_FAST_DP(10) TDW_FAST_DP(11) TDW_FAST_DP(12) TDW_FAST_DP(13) \
    TDW_FAST_DP(14) TDW_FAST_DP(15) \
    TDW_FAST_LDST(false, false) TDW_FAST_LDST(false, true) TDW_FAST_LDST(true, false) TDW_FAST_LDST(true, true)
// clang-format on

// The table of labels below lists the forms in this order.
constexpr bool fast_forms_in_order() {
    const u32 kinds[] = {
#define TDW_FAST(LABEL, KIND, FN) KIND,
        TDW_FAST_FORMS
#undef TDW_FAST
    };
    for (u32 i = 0; i < sizeof kinds / sizeof kinds[0]; i++)
        if (kinds[i] != fast_dp_first + i) return false;
    return sizeof kinds / sizeof kinds[0] + fast_dp_first == fast_b && fast_bl == fast_b + 1 &&
           fast_kinds == fast_bl + 1;
}
static_assert(fast_forms_in_order(), "the labels follow the kinds");

// The slot of the ARM instruction at pc, decoded now if the cache holds
// another one in it.
__attribute__((noinline)) InterpOp* refetch_arm(InterpOp* op, u32 pc, u32 word) {
    decode_into(op, pc, word, 0);
    return op;
}

// The end of an ARM stretch: the flags and pc back into the context. Out of
// line, so that no handler's tail makes ready for it.
__attribute__((noinline)) void leave_arm(CpuContext* ctx, u32 flags, u32 pc) {
    LoopFlags{flags}.store(ctx);
    ctx->r[15] = pc;
}

// The ARM stretch: stretch<false>, with the common forms run in place and
// each handler followed by its own fetch and dispatch of the next one, so
// that the host predicts every dispatch from the one handler before it (the
// tails are kept apart on purpose: no cross-jumping). The flags live in a
// host register and the program counter in pc; the context gets them back
// before a handler is called and when the stretch ends.
__attribute__((optimize("no-crossjumping"))) int stretch_arm(CpuContext* ctx, DecodeCache* cache, InterpOp* op,
                                                             u64 max_steps, u64* count, u32* at) {
    static const void* const labels[fast_kinds] = {
        &&k_call,
#define TDW_FAST(LABEL, KIND, FN) &&LABEL,
        TDW_FAST_FORMS
#undef TDW_FAST
            && k_b,
        &&k_bl,
    };
    u64 n = *count;
    const u64 last = max_steps ? max_steps - 1 : 0;  // as n + 1 >= max_steps
    u32 pc = *at;
    int r = 0;
    LoopFlags fl = LoopFlags::of(ctx);
    const u8* const mem = guest_mem_base;
    InterpOp* const ops = cache->ops;

    // The next instruction at pc: the budget and native code end the
    // stretch before it; a failed condition only moves on. After a jump the
    // stop marker ends it too (a form run in place never sits just before
    // the marker, so the others cannot reach it).
#define TDW_NEXT_ON()                                                                                    \
    do {                                                                                                 \
        if (__builtin_expect(n >= last, 0)) goto budget;                                                 \
        u32 word_;                                                                                       \
        std::memcpy(&word_, mem + pc, 4);                                                                \
        op = &ops[(pc >> 2) & (cache_entries - 1)];                                                      \
        if (__builtin_expect(key_of(op) != (u64(word_) << 32 | pc), 0)) op = refetch_arm(op, pc, word_); \
        if (__builtin_expect(op->native, 0) && native_at(ctx, pc)) goto out;                             \
        n++;                                                                                             \
        if (op->cond != interp_cond_always && !((cond_table[op->cond] >> fl.bits) & 1)) goto skip;       \
        goto* labels[op->fast];                                                                          \
    } while (0)
#define TDW_NEXT_JUMP()                                              \
    do {                                                             \
        if (__builtin_expect(pc == native_stop_marker, 0)) goto out; \
        TDW_NEXT_ON();                                               \
    } while (0)

    if (op->cond != interp_cond_always && !((cond_table[op->cond] >> fl.bits) & 1)) goto skip;
    goto* labels[op->fast];

skip:
    pc += 4;
    TDW_NEXT_JUMP();

#define TDW_FAST(LABEL, KIND, FN) \
    LABEL:                        \
    FN(ctx, op, fl);              \
    pc += 4;                      \
    TDW_NEXT_ON();
    TDW_FAST_FORMS
#undef TDW_FAST

k_b:
    pc = op->imm;
    TDW_NEXT_JUMP();

k_bl:
    ctx->r[14] = next_of(op);
    pc = op->imm;
    TDW_NEXT_JUMP();

k_call : {
    // The handlers called find the flags and r15 in the context.
    fl.store(ctx);
    ctx->r[15] = pc + 8;
    r = op->fn(ctx, op);
    if (r != 0) goto done;
    fl = LoopFlags::of(ctx);
    u32 jumps = op->jumps;
    if (__builtin_expect(jumps == jump_any, 0)) {
        pc = ctx->r[15];
        if (ctx->thumb) {
            // Into Thumb code: interp_run goes on in the other state.
            if (pc == native_stop_marker) goto out;
            if (n >= last) goto budget;
            r = stretch_switched;
            goto out;
        }
    } else if (jumps == jump_direct) {
        pc = op->imm;
    } else {
        pc += 4;
    }
    TDW_NEXT_JUMP();
}
#undef TDW_NEXT_JUMP
#undef TDW_NEXT_ON

budget:
    // The budget ends with this instruction unless native code follows it.
    if (!native_at(ctx, pc)) n++;
out:
    leave_arm(ctx, fl.bits, pc);
done:
    *count = n;
    *at = pc;
    return r;
}

}  // namespace

int interp_refuse(CpuContext* ctx, const InterpOp* op) {
    ctx->r[15] = op->tag & ~1u;
    return -1;
}

int interp_step(CpuContext* ctx) {
    DecodeCache* cache = t_cache;
    if (__builtin_expect(!cache, 0)) {
        cache = make_cache();
        if (!cache) return step_uncached(ctx);
    }
    u32 pc = ctx->r[15];
    return run(ctx, fetch(cache, pc, ctx->thumb), pc);
}

int interp_run(CpuContext* ctx, u64 max_steps, u64* steps) {
    DecodeCache* cache = t_cache;
    if (__builtin_expect(!cache, 0)) {
        cache = make_cache();
        if (!cache) return run_uncached(ctx, max_steps, steps);
    }
    if (__builtin_expect(cache->generation != native_code_generation(), 0)) clear(cache);
    u64 n = 0;
    u32 pc = ctx->r[15];
    // The caller has found no native code at the first instruction.
    InterpOp* op = fetch(cache, pc, ctx->thumb);
    for (;;) {
        int r = ctx->thumb ? stretch<true>(ctx, cache, op, max_steps, &n, &pc)
                           : stretch_arm(ctx, cache, op, max_steps, &n, &pc);
        if (r != stretch_switched) {
            *steps = n;
            return r;
        }
        op = fetch(cache, pc, ctx->thumb);
        if (op->native && native_at(ctx, pc)) {
            *steps = n;
            return 0;
        }
        n++;
    }
}

// The instructions the native code hands back: decoded anew each time, and
// run by the same handlers as every other instruction.
int interp_arm_one(CpuContext* ctx) {
    if (ctx->thumb) return -1;
    u32 pc = ctx->r[15];
    u32 w = interp::load32(pc);
    u32 cond = w >> 28;
    if (cond == 15) return -1;
    if (!interp::cond_passed(ctx, cond)) {
        ctx->r[15] = pc + 4;
        return 0;
    }
    if (!interp_arm_one_runs(w)) return -1;
    InterpOp op;
    interp_decode_arm(&op, pc, w);
    ctx->r[15] = pc + 8;
    return op.fn(ctx, &op);
}
