// The game font's heaviest steps: one scan over 128 MiB of committed guest
// memory without a font in it (as the scan thread runs it), the per-frame
// glyph plan with a known font, and a texture pack's font sheet at 4x with
// 200 glyphs missing filled on one thread and on six. Run it from a Release
// build without the sanitizers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "content/texpack.h"
#include "font_fixture.h"
#include "game/extras/buttons.h"
#include "game/extras/font.h"
#include "game/extras/font_fill.h"
#include "gpu/pica/tiles.h"

namespace {

void reserve() {
    static const bool reserved = guest_mem_reserve() == 0;
    (void)reserved;
}

void scan_without_font(benchmark::State& state) {
    reserve();
    guest_mem_reset_for_test();
    guest_mem_commit(0x14000000, 0x8000000);
    // Something in it, not zeros: words of every kind but a font's magic.
    for (u32 a = 0x14000000; a < 0x1C000000; a += 4) std::memcpy(guest_mem_base + a, &a, 4);
    for (auto _ : state) {
        embr_font_scan();
        benchmark::DoNotOptimize(embr_font_found_for_test(nullptr));
    }
    state.SetBytesProcessed(i64(state.iterations()) * 0x8000000);
    guest_mem_reset_for_test();
}
BENCHMARK(scan_without_font)->Unit(benchmark::kMillisecond);

void glyphs_frame(benchmark::State& state) {
    reserve();
    guest_mem_reset_for_test();
    FixtureFont f;
    fixture_place_font(f);
    static std::vector<u64> accepted;
    accepted = {city_hash64(guest_mem_base + f.at + fixture_sheet, f.sheet_size)};
    embr_font_set_hashes_for_test(&accepted);
    embr_font_reset_for_test();
    embr_font_set_clock_for_test([] { return 0.0; });  // one scan, at the start
    embr_buttons_apply_style(button_style_playstation);
    embr_buttons_ps_symbols.store(1 | 2 << 3 | 4 << 6 | 3 << 9);
    embr_font_glyphs_frame();
    embr_font_wait_scan_for_test();
    for (auto _ : state) embr_font_glyphs_frame();
    embr_font_set_clock_for_test(nullptr);
    embr_font_set_hashes_for_test(nullptr);
    embr_font_reset_for_test();
}
BENCHMARK(glyphs_frame)->Unit(benchmark::kMicrosecond);

void sheet_fill(benchmark::State& state) {
    constexpr u32 q = 4, rw = 512 * q, rh = 1024 * q;
    std::vector<u8> sheet(0x40000, 0);
    // 200 glyphs: a ring of outline (8) around a body (15) in cells 0 to 199.
    for (u32 t = 0; t < 200; t++)
        for (u32 r = 0; r < 24; r++)
            for (u32 c = 0; c < 18; c++) {
                const u32 x = 19 * (t % 26) + 1 + c, y = 25 * (t / 26) + 1 + r;
                const bool body = c > 5 && c < 12 && r > 4 && r<19, outline = c> 3 && c < 14 && r > 2 && r < 21;
                const u32 v = body ? 15 : outline ? 8 : 0;
                const u64 i = pica_tiled_index(x, y, 512);
                sheet[i / 2] |= u8(i & 1 ? v << 4 : v);
            }
    const std::vector<u32> replacement(size_t(rw) * rh, 0);
    std::vector<u32> out(replacement.size());
    embr_font_fill_set_processors_for_test(state.range(0) == 1 ? 1 : 12);
    for (auto _ : state) {
        embr_font_sheet_fill(sheet.data(), 512, 1024, replacement.data(), out.data(), rw, rh);
        benchmark::DoNotOptimize(out.data());
    }
    embr_font_fill_set_processors_for_test(0);
}
BENCHMARK(sheet_fill)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
