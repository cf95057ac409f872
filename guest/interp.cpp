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
#include <new>

#include "guest/interp.h"
#include "guest/interp_internal.h"

namespace {

constexpr u32 cache_entries = 1u << 15;
static_assert((cache_entries & (cache_entries - 1)) == 0, "the index is a mask");

struct DecodeCache {
    InterpOp ops[cache_entries];
};

// No valid entry has this tag and word together: an ARM tag is even, and a
// Thumb word is a halfword.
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

__attribute__((noinline)) DecodeCache* cache_make() {
    auto* c = static_cast<DecodeCache*>(std::malloc(sizeof(DecodeCache)));
    if (!c) return nullptr;
    for (InterpOp& op : c->ops) {
        op = InterpOp{};
        op.tag = empty_tag;
        op.word = empty_word;
        op.fn = interp_refuse;
    }
    static thread_local CacheOwner owner;
    owner.cache = c;
    t_cache = c;
    return c;
}

// Without a cache (no memory for it) each step decodes into this.
int step_uncached(CpuContext* ctx) {
    InterpOp op;
    u32 pc = ctx->r[15];
    if (ctx->thumb) {
        interp_decode_thumb(&op, pc, interp::load16(pc));
        if (op.cond != interp_cond_always && !interp::cond_passed(ctx, op.cond)) {
            ctx->r[15] = pc + 2;
            return 0;
        }
        ctx->r[15] = pc + 4;
    } else {
        interp_decode_arm(&op, pc, interp::load32(pc));
        if (op.cond != interp_cond_always && !interp::cond_passed(ctx, op.cond)) {
            ctx->r[15] = pc + 4;
            return 0;
        }
        ctx->r[15] = pc + 8;
    }
    int r = op.fn(ctx, &op);
    if (r < 0) ctx->r[15] = pc;
    return r;
}

}  // namespace

int interp_refuse(CpuContext*, const InterpOp*) { return -1; }

int interp_step(CpuContext* ctx) {
    DecodeCache* cache = t_cache;
    if (__builtin_expect(!cache, 0)) {
        cache = cache_make();
        if (!cache) return step_uncached(ctx);
    }
    u32 pc = ctx->r[15];
    InterpOp* op;
    if (!ctx->thumb) {
        u32 word = interp::load32(pc);
        op = &cache->ops[(pc >> 2) & (cache_entries - 1)];
        if (__builtin_expect(op->tag != pc || op->word != word, 0)) interp_decode_arm(op, pc, word);
        if (op->cond != interp_cond_always && !interp::cond_passed(ctx, op->cond)) {
            ctx->r[15] = pc + 4;
            return 0;
        }
        ctx->r[15] = pc + 8;
    } else {
        u32 half = interp::load16(pc);
        op = &cache->ops[(pc >> 1) & (cache_entries - 1)];
        if (__builtin_expect(op->tag != (pc | 1) || op->word != half, 0)) interp_decode_thumb(op, pc, half);
        if (op->cond != interp_cond_always && !interp::cond_passed(ctx, op->cond)) {
            ctx->r[15] = pc + 2;
            return 0;
        }
        ctx->r[15] = pc + 4;
    }
    int r = op->fn(ctx, op);
    if (__builtin_expect(r < 0, 0)) ctx->r[15] = pc;
    return r;
}
