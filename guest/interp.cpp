// The fallback interpreter's entry: the cache of decoded instructions and the
// step that runs one instruction from it.
//
// Every guest instruction outside the native-code module runs through here,
// so decoding is done once per instruction word: each host thread keeps a
// direct-mapped table of decoded instructions, keyed by the address and the
// state, and checked against the instruction bits in guest memory at every
// step. The check makes the cache follow every change of the code, whoever
// made it (the loader, a patch, or the guest's own stores, which stamp no
// page generation), at the cost of one load that the decode would read anyway.
#include <cstdlib>

#include "guest/interp.h"
#include "guest/interp_internal.h"

namespace {

constexpr u32 cache_entries = 1u << 15;
static_assert((cache_entries & (cache_entries - 1)) == 0, "the index is a mask");

struct DecodeCache {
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

inline u64 key_of(const InterpOp* op) {
    u64 k;
    std::memcpy(&k, &op->tag, sizeof k);
    return k;
}

// Runs a decoded instruction whose key has been checked; r[15] still holds its address.
inline int run(CpuContext* ctx, const InterpOp* op, u32 pc, u32 width) {
    if (op->cond != interp_cond_always && !interp::cond_passed(ctx, op->cond)) {
        ctx->r[15] = pc + width;
        return 0;
    }
    ctx->r[15] = pc + 2 * width;
    return op->fn(ctx, op);
}

// The first step on a thread makes its cache; without memory for one, each
// step decodes into a record of its own.
__attribute__((noinline)) int step_without_cache(CpuContext* ctx) {
    auto* c = static_cast<DecodeCache*>(std::malloc(sizeof(DecodeCache)));
    if (c) {
        for (InterpOp& op : c->ops) {
            op = InterpOp{};
            op.tag = empty_tag;
            op.word = empty_word;
            op.fn = interp_refuse;
        }
        static thread_local CacheOwner owner;
        owner.cache = c;
        t_cache = c;
        return interp_step(ctx);
    }
    InterpOp op;
    u32 pc = ctx->r[15];
    if (ctx->thumb) {
        interp_decode_thumb(&op, pc, interp::load16(pc));
        return run(ctx, &op, pc, 2);
    }
    interp_decode_arm(&op, pc, interp::load32(pc));
    return run(ctx, &op, pc, 4);
}

__attribute__((noinline)) int step_decoding(CpuContext* ctx, InterpOp* op, u32 pc, u32 bits) {
    if (ctx->thumb) {
        interp_decode_thumb(op, pc, bits);
        return run(ctx, op, pc, 2);
    }
    interp_decode_arm(op, pc, bits);
    return run(ctx, op, pc, 4);
}

}  // namespace

int interp_refuse(CpuContext* ctx, const InterpOp* op) {
    ctx->r[15] = op->tag & ~1u;
    return -1;
}

int interp_step(CpuContext* ctx) {
    DecodeCache* cache = t_cache;
    if (__builtin_expect(!cache, 0)) return step_without_cache(ctx);
    u32 pc = ctx->r[15];
    if (!ctx->thumb) {
        u32 word = interp::load32(pc);
        InterpOp* op = &cache->ops[(pc >> 2) & (cache_entries - 1)];
        if (__builtin_expect(key_of(op) != (u64(word) << 32 | pc), 0)) return step_decoding(ctx, op, pc, word);
        return run(ctx, op, pc, 4);
    }
    u32 half = interp::load16(pc);
    InterpOp* op = &cache->ops[(pc >> 1) & (cache_entries - 1)];
    if (__builtin_expect(key_of(op) != (u64(half) << 32 | pc | 1), 0)) return step_decoding(ctx, op, pc, half);
    return run(ctx, op, pc, 2);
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
