// GX commands done by the CPU on guest memory, the way a game's frame uses
// them: a memory fill of a colour buffer, the display transfer of the top
// screen's picture into its frame buffer, the halving transfers, and a
// texture copy; beside memcpy of as many bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gpu/gsp/gx_exec.h"
#include "guest/cpu/guest_mem.h"

namespace {

constexpr u32 in_at = 0x18000000;
constexpr u32 out_at = 0x19000000;
constexpr u32 area = 0x01000000;  // 16 MiB each, committed beforehand

void ready() {
    static const bool done = [] {
        guest_mem_reserve();
        guest_mem_commit(in_at, area);
        guest_mem_commit(out_at, area);
        u8* in = guest_mem_range(in_at, area);
        for (u32 i = 0; i < area; i++) in[i] = u8(i * 2654435761u >> 24);
        std::memset(guest_mem_range(out_at, area), 0, area);
        return true;
    }();
    (void)done;
}

u32 dims(u32 w, u32 h) {
    return w | h << 16;
}

GxCommand command(u32 id, std::vector<u32> words) {
    GxCommand c{};
    c.words[0] = id;
    for (size_t i = 0; i < words.size(); i++) c.words[1 + i] = words[i];
    return c;
}

void run(benchmark::State& state, const GxCommand& c, u64 pixels) {
    ready();
    for (auto _ : state) benchmark::DoNotOptimize(gx_execute(c, nullptr));
    state.SetItemsProcessed(i64(state.iterations() * pixels));
}

// The top screen: 240 x 400 tiled RGBA8 into a linear RGB8 frame buffer.
void BM_TransferTopScreenToRgb8(benchmark::State& state) {
    run(state, command(gx_cmd_transfer, {in_at, out_at, dims(240, 400), dims(240, 400), 1u << 12}), 240 * 400);
}

// The same picture into a linear RGBA8 frame buffer.
void BM_TransferTopScreenToRgba8(benchmark::State& state) {
    run(state, command(gx_cmd_transfer, {in_at, out_at, dims(240, 400), dims(240, 400), 0}), 240 * 400);
}

// A picture drawn at twice the size, halved in both axes: tiled into tiled
// RGBA8, and tiled into a linear RGB8 frame buffer.
void BM_TransferHalveTiledRgba8(benchmark::State& state) {
    run(state, command(gx_cmd_transfer, {in_at, out_at, dims(480, 800), dims(480, 800), 2u << 24 | 1u << 5}),
        480 * 800);
}

void BM_TransferHalveToRgb8(benchmark::State& state) {
    run(state, command(gx_cmd_transfer, {in_at, out_at, dims(480, 800), dims(480, 800), 2u << 24 | 1u << 12}),
        480 * 800);
}

// A 240 x 400 RGBA8 colour buffer cleared by a 32-bit fill, and a 24-bit
// depth buffer of the same size.
void BM_Fill32(benchmark::State& state) {
    run(state, command(gx_cmd_fill, {out_at, 0x11223344, out_at + 240 * 400 * 4, 0, 0, 0, 0x200}), 240 * 400);
}

void BM_Fill24(benchmark::State& state) {
    run(state, command(gx_cmd_fill, {out_at, 0x112233, out_at + 240 * 400 * 3, 0, 0, 0, 0x100}), 240 * 400);
}

// A 256 x 256 RGBA8 texture copied in tile rows of 8 KiB with 2 KiB gaps.
void BM_TextureCopyWithGaps(benchmark::State& state) {
    run(state, command(gx_cmd_texture_copy, {in_at, out_at, 256 * 256 * 4, 0x00800200, 0x00800200, 0}), 256 * 256);
}

// memcpy of the top screen's RGBA8 picture, for scale.
void BM_MemcpyTopScreen(benchmark::State& state) {
    ready();
    const u8* in = guest_mem_range(in_at, 240 * 400 * 4);
    u8* out = guest_mem_range(out_at, 240 * 400 * 4);
    for (auto _ : state) {
        std::memcpy(out, in, 240 * 400 * 4);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(i64(state.iterations() * 240 * 400));
}

BENCHMARK(BM_TransferTopScreenToRgb8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransferTopScreenToRgba8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransferHalveTiledRgba8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransferHalveToRgb8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fill32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fill24)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextureCopyWithGaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyTopScreen)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
