// A native-code module for one test game: it names the game's code by its
// SHA-256, so the loader takes it for that game only, and every instruction
// of the game runs on the interpreter. The build writes the game's code
// digest header (game_code.h) beside each copy.
//
// A game built with entries (TDW_GAME_ENTRIES) also gets a function at each
// of them, with its span for the code changes: the runtime's hooks run
// before native functions only, so these are where a game's hooks run. Each
// runs the first instruction only where the runtime's small interpreter
// cannot (a push, a VFP single load) and otherwise leaves it to the runtime
// (exit reason 2); everything after it is interpreted. Each entry has a host
// function of its own, since the code changes send away functions by their
// host function.
#include <cstring>
#include <utility>

#include "build_constants.h"
#include "game_code.h"
#include "guest/cpu.h"

namespace {

const uint8_t code_sha256[32] = TDW_GAME_CODE_SHA256;

#ifdef TDW_GAME_ENTRY_COUNT

struct EntryDef {
    uint32_t address, bytes;
};
constexpr EntryDef entry_defs[TDW_GAME_ENTRY_COUNT] = TDW_GAME_ENTRIES;

// STMDB sp!, {list} with the condition always.
bool push(CpuContext* ctx, uint32_t w) {
    if ((w & 0xFFFF0000u) != 0xE92D0000u) return false;
    const uint32_t list = w & 0xFFFF;
    uint32_t at = ctx->r[13] - 4 * uint32_t(__builtin_popcount(list));
    ctx->r[13] = at;
    for (int i = 0; i < 16; i++)
        if (list & (1u << i)) {
            ctx->write32(ctx, at, i == 15 ? ctx->r[15] + 8 : ctx->r[i]);
            at += 4;
        }
    return true;
}

// VLDR Sd, [Rn, #+-imm] with the condition always.
bool vldr_single(CpuContext* ctx, uint32_t w) {
    if ((w & 0xFF300F00u) != 0xED100A00u) return false;
    const uint32_t rn = (w >> 16) & 15, d = ((w >> 12) & 15) << 1 | ((w >> 22) & 1);
    const uint32_t offset = (w & 0xFF) * 4;
    const uint32_t base = rn == 15 ? ctx->r[15] + 8 : ctx->r[rn];
    const uint32_t v = ctx->read32(ctx, (w & (1u << 23)) ? base + offset : base - offset);
    std::memcpy(&ctx->s[d], &v, 4);
    return true;
}

uint32_t g_calls[TDW_GAME_ENTRY_COUNT];

template <int I>
void first_instruction(CpuContext* ctx) {
    g_calls[I]++;  // (and a body of its own)
    ctx->slice_ticks += 1;
    const uint32_t w = ctx->read32(ctx, ctx->r[15]);
    if (push(ctx, w) || vldr_single(ctx, w)) {
        ctx->r[15] += 4;
        return;
    }
    ctx->exit_reason = exit_reason_interp;
}

template <std::size_t... I>
const AotEntry* entries_of(std::index_sequence<I...>) {
    static const AotEntry table[sizeof...(I)] = {
        {entry_defs[I].address, 0, uint64_t(reinterpret_cast<uintptr_t>(&first_instruction<int(I)>))}...};
    return table;
}

const AotEntry* const entries = entries_of(std::make_index_sequence<TDW_GAME_ENTRY_COUNT>());
const uint32_t entry_count = TDW_GAME_ENTRY_COUNT;
const AotShard shards[1] = {{entries, &entry_count}};

AotSpan spans[TDW_GAME_ENTRY_COUNT];

#endif

}  // namespace

extern "C" __attribute__((visibility("default"))) const AotModule* embr_aot_module() {
    static AotModule m = [] {
        AotModule r{};
        r.version = TDW_AOT_VERSION;
        r.context_size = TDW_CPU_CONTEXT_SIZE;
        std::memcpy(r.recomp_digest, TDW_RECOMP_DIGEST, sizeof r.recomp_digest);
#ifdef TDW_GAME_ENTRY_COUNT
        r.shards = shards;
        r.shard_count = 1;
#else
        r.shards = nullptr;
        r.shard_count = 0;
#endif
        r.code_sha256 = code_sha256;
        r.code_base = TDW_GAME_CODE_BASE;
        r.code_size = TDW_GAME_CODE_SIZE;
        return r;
    }();
    return &m;
}

#ifdef TDW_GAME_ENTRY_COUNT
extern "C" __attribute__((visibility("default"))) const AotSpan* embr_aot_region_spans(uint32_t* count) {
    for (uint32_t i = 0; i < TDW_GAME_ENTRY_COUNT; i++)
        spans[i] =
            AotSpan{entry_defs[i].address, 0, entry_defs[i].address, entry_defs[i].address + entry_defs[i].bytes};
    *count = TDW_GAME_ENTRY_COUNT;
    return spans;
}
#endif
