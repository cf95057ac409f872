// Register writes per second through the list runner, on a list shaped like
// a game's frame: many draws, each setting its textures, combiner stages,
// vertex-shader uniforms, attribute buffers and fragment state before the
// draw register. The draw front end is the stand-in that does nothing, so the
// figure is the command processor's own cost.
#include <benchmark/benchmark.h>

#include <vector>

#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_regs.h"
#include "guest/cpu/guest_mem.h"

namespace {

struct List {
    std::vector<u32> words;
    u64 writes = 0;

    void cmd(u32 reg, std::vector<u32> params, bool consecutive = false) {
        const u32 n = u32(params.size()) - 1;
        words.push_back(params[0]);
        words.push_back(reg | 0xFu << 16 | n << 20 | (consecutive ? 1u << 31 : 0));
        for (size_t k = 1; k < params.size(); k++) words.push_back(params[k]);
        if (n & 1) words.push_back(0);
        writes += params.size();
    }
};

List frame_list(int draws) {
    List l;
    for (int d = 0; d < draws; d++) {
        const u32 x = u32(d) * 0x101;
        l.cmd(0x080, {0x1003});                                                   // texture units
        l.cmd(0x081, {0, x & 0xFF00FF, 0x00020004, 0x00100000 + x, 0, 0}, true);  // unit 0: size, address...
        l.cmd(0x08E, {0x2});
        for (u32 stage : {0x0C0u, 0x0C8u, 0x0D0u, 0x0D8u})  // four combiner stages
            l.cmd(stage, {0x00E30003, 0x00000000, 0x00010001, 0xFF000000 | x, 0}, true);
        l.cmd(0x100, {0xE40100, 0x01010000, 0, 0x0}, true);  // blending
        l.cmd(0x107, {0x1F41});                              // depth test and masks
        // A 4x4 matrix and a colour as float24 uniforms: 0x2C0 then 15 words.
        std::vector<u32> uniform(15);
        for (u32 i = 0; i < 15; i++) uniform[i] = 0x3F000000 + i + x;
        l.cmd(0x2C0, {4});
        l.cmd(0x2C1, uniform);
        l.cmd(0x2B0, {0x0001});                                        // bool uniforms
        l.cmd(0x200, {0x02000000 + x, 0x0000BBBB, 0x10000000}, true);  // attribute buffers
        l.cmd(0x203, {0x100 * u32(d), 0x76543210, 0x30180000}, true);  // loader 0
        l.cmd(0x227, {0x80000000 | (0x2000 + 6 * u32(d))});            // index buffer
        l.cmd(0x228, {6});                                             // vertex count
        l.cmd(0x22A, {0});
        l.cmd(0x25E, {0x100});
        l.cmd(0x22F, {1});  // draw elements
        l.cmd(0x231, {1});
    }
    return l;
}

void BM_ListRunnerWrites(benchmark::State& state) {
    guest_mem_reserve();
    const List list = frame_list(int(state.range(0)));
    for (auto _ : state) {
        pica_run_list(reinterpret_cast<const u8*>(list.words.data()), 0x14000000, u32(list.words.size() * 4));
        benchmark::DoNotOptimize(pica_regs.reg[0x22F]);
    }
    state.SetItemsProcessed(i64(state.iterations() * list.writes));
    state.counters["writes_per_list"] = f64(list.writes);
}
BENCHMARK(BM_ListRunnerWrites)->Arg(200)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
