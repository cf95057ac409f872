// The software rasteriser's per-fragment stages in millions of fragments a
// second on one thread: the texture units (one or two 256x256 textures,
// nearest and bilinear, RGBA8 and ETC1) and fragment lighting (one light and
// four, with the distribution, reflection, spot and distance tables), each
// through the call the rasteriser makes for every fragment. The fragments
// walk the texture row by row as a triangle's pixels do.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/tex.h"
#include "gpu/soft/sw_light.h"
#include "gpu/soft/sw_stage.h"
#include "gpu/soft/sw_tex.h"
#include "guest/cpu/guest_mem.h"

namespace {

constexpr u32 vram_va = 0x1F000000, vram_pa = 0x18000000;
constexpr u32 side = 256;
constexpr u32 walk = 128;  // fragments a row of the walk

void textures() {
    static bool made = [] {
        guest_mem_reserve();
        u64 n = u64(side) * side * 4 * 2;
        guest_mem_commit(vram_va, n);
        u8* p = guest_mem_range(vram_va, n);
        std::mt19937 rng(1);
        for (u64 i = 0; i < n; i++) p[i] = u8(rng());
        return true;
    }();
    (void)made;
}

void set_unit(int unit, u32 pa, u32 format, bool linear) {
    static const u32 base[3] = {0x081, 0x091, 0x099};
    u32* reg = pica_regs.reg;
    u32 b = base[unit];
    reg[b + 1] = side << 16 | side;
    reg[b + 2] = 2u << 12 | 2u << 8 | (linear ? 2u : 0u);  // repeat, repeat
    reg[b + 4] = pa / 8;
    reg[unit == 0 ? 0x08E : b + 5] = format;
    reg[0x080] |= 1u << unit;
}

void rate(benchmark::State& state) {
    state.counters["Mfrag/s"] =
        benchmark::Counter(double(state.iterations()) * walk / 1e6, benchmark::Counter::kIsRate);
}

// Texture units: range(0) the format of unit 0, range(1) linear, range(2) a
// second texture in unit 1.
void BM_TexUnits(benchmark::State& state) {
    textures();
    std::memset(&pica_regs, 0, sizeof pica_regs);
    set_unit(0, vram_pa, u32(state.range(0)), state.range(1) != 0);
    if (state.range(2)) set_unit(1, vram_pa + side * side * 4, pica_tex_etc1, state.range(1) != 0);
    SwFragmentIn in{};
    f32 out[4][4];
    u32 row = 0;
    for (auto _ : state) {
        in.tc0[1] = in.tc1[1] = (f32(row++ % side) + 0.3f) / side;
        for (u32 x = 0; x < walk; x++) {
            in.tc0[0] = in.tc1[0] = (f32(x) * 1.7f + 0.2f) / side;
            sw_tex_sample_units(in, out);
            benchmark::DoNotOptimize(out);
        }
    }
    rate(state);
}
BENCHMARK(BM_TexUnits)
    ->ArgNames({"format", "linear", "two"})
    ->Args({pica_tex_rgba8, 0, 0})
    ->Args({pica_tex_rgba8, 1, 0})
    ->Args({pica_tex_etc1, 0, 0})
    ->Args({pica_tex_etc1, 1, 0})
    ->Args({pica_tex_rgba8, 1, 1});

// One unit's samples with its set-up held for a triangle: what the
// per-fragment call adds.
void BM_TexSampleHeld(benchmark::State& state) {
    textures();
    std::memset(&pica_regs, 0, sizeof pica_regs);
    set_unit(0, vram_pa, u32(state.range(0)), state.range(1) != 0);
    SwTexUnit unit;
    sw_tex_unit(0, &unit);
    f32 out[4];
    u32 row = 0;
    for (auto _ : state) {
        f32 t = (f32(row++ % side) + 0.3f) / side;
        for (u32 x = 0; x < walk; x++) {
            sw_tex_sample_at(unit, (f32(x) * 1.7f + 0.2f) / side, t, out);
            benchmark::DoNotOptimize(out);
        }
    }
    rate(state);
}
BENCHMARK(BM_TexSampleHeld)
    ->ArgNames({"format", "linear"})
    ->Args({pica_tex_rgba8, 0})
    ->Args({pica_tex_rgba8, 1})
    ->Args({pica_tex_etc1, 1});

// One light or four, every table on: D0 (NH), RR, RG, RB (configuration 4
// with D1 off), spot and distance.
void light_registers(int lights) {
    std::memset(&pica_regs, 0, sizeof pica_regs);
    u32* reg = pica_regs.reg;
    std::mt19937 rng(2);
    for (auto& table : pica_tables.lighting)
        for (u32& e : table) e = rng() & 0x7FFFFF;
    reg[0x08F] = 1;
    reg[0x1C2] = u32(lights - 1);
    reg[0x1D9] = 0x76543210;
    reg[0x1C3] = 4u << 4;
    reg[0x1C4] = 1u << 17;
    reg[0x1D1] = 0x302;  // D0 NV, SP LN, the others NH
    reg[0x1C0] = 0x01004010;
    for (int n = 0; n < lights; n++) {
        u32 b = 0x140 + 16 * u32(n);
        reg[b + 0] = 0x0FF3FCFF;
        reg[b + 1] = 0x08020080;
        reg[b + 2] = 0x0C030040;
        reg[b + 3] = 0x00401004;
        reg[b + 4] = 0x3800u << 16 | 0x3400;  // (0.25, 0.5)
        reg[b + 5] = 0x3C00;                  // z 1
        reg[b + 7] = 2047;
        reg[b + 10] = 0;
        reg[b + 11] = 0x3D000;  // 0.25
    }
}

SwFragmentIn lit_fragment(u32 x, u32 row) {
    SwFragmentIn in{};
    in.quat[0] = 0.1f;
    in.quat[1] = 0.05f * f32(x % 7);
    in.quat[3] = 0.98f;
    in.view[0] = 0.3f - 0.002f * f32(x);
    in.view[1] = 0.1f + 0.001f * f32(row % 64);
    in.view[2] = 1.5f;
    return in;
}

void BM_LightFragment(benchmark::State& state) {
    light_registers(int(state.range(0)));
    u32 row = 0;
    f32 p[4], s[4];
    for (auto _ : state) {
        row++;
        for (u32 x = 0; x < walk; x++) {
            SwFragmentIn in = lit_fragment(x, row);
            sw_light_fragment(in, p, s);
            benchmark::DoNotOptimize(p);
            benchmark::DoNotOptimize(s);
        }
    }
    rate(state);
}
BENCHMARK(BM_LightFragment)->ArgName("lights")->Arg(1)->Arg(4)->Arg(8);

// The same with the setup held for a triangle: what the per-thread check of
// the registers costs.
void BM_LightShadeHeld(benchmark::State& state) {
    light_registers(int(state.range(0)));
    SwLightSetup setup;
    sw_light_setup(&setup);
    u32 row = 0;
    f32 p[4], s[4];
    for (auto _ : state) {
        row++;
        for (u32 x = 0; x < walk; x++) {
            SwFragmentIn in = lit_fragment(x, row);
            sw_light_shade(setup, in, nullptr, p, s);
            benchmark::DoNotOptimize(p);
            benchmark::DoNotOptimize(s);
        }
    }
    rate(state);
}
BENCHMARK(BM_LightShadeHeld)->ArgName("lights")->Arg(1)->Arg(4)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
