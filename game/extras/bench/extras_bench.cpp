// The presentation extras' heaviest redraws, on the calling thread with
// nothing else running: a 512 x 1024 texture-pack replacement of the
// 128 x 256 body sheet recoloured (tunic and cap colours set) on one
// thread and on six, and badge 1 of a 4x pack (128 x 128) redrawn for an
// Xbox device. Run it from a Release build without the sanitizers.
#include <benchmark/benchmark.h>

#include <cmath>

#include "base/settings.h"
#include "extras_fixture.h"
#include "game/extras/badges.h"
#include "game/extras/buttons.h"
#include "game/extras/tunic.h"

namespace {

constexpr TunicCode green_body = 1 | tunic_kind_body;

// The body sheet in guest memory: greens of several shades over greys, and
// its 4x replacement as the pack's decoded pixels (the sheet enlarged).
const Picture& replacement() {
    static const Picture p = [] {
        const std::vector<u8> sheet = fixture_etc1a4(128, 256, [](u32 bx, u32 by) {
            const bool grey = (bx + by) % 5 == 0;
            return EtcBlock{grey ? rgba(120, 120, 120, 0) : rgba(30 + 8 * (bx % 4), 150 + 20 * (by % 4), 60, 0), 255};
        });
        fixture_place(sheet);
        const std::vector<u32> decoded = fixture_decode(fixture_texture_va, 13, 128, 256);
        Picture small(128, 256);
        small.pixels = decoded;
        return small.scaled(4);
    }();
    return p;
}

void tint(benchmark::State& state) {
    const Picture& source = replacement();
    std::vector<u32> out(source.pixels.size());
    embr_tunic_colors.tunic[0].store(0x1000000u | 0x1A5FE0u);
    embr_tunic_colors.cap[0].store(0x1000000u | 0xD3203Cu);
    embr_tunic_set_processors(int(state.range(0)));
    for (auto _ : state) {
        embr_tunic_tint(green_body, fixture_texture_va, 128, 256, 13, source.pixels.data(), out.data(), 512, 1024);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["threads"] = embr_tunic_last_threads();
    embr_tunic_set_processors(0);
}
BENCHMARK(tint)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

// A light disc with a dark X, as badge 1 looks, at 32 x 32.
Picture badge_one() {
    Picture p(32, 32);
    for (u32 y = 0; y < 32; y++)
        for (u32 x = 0; x < 32; x++) {
            const float dx = x + 0.5f - 12, dy = y + 0.5f - 13;
            const bool disc = dx * dx + dy * dy < 7.5f * 7.5f;
            const bool stroke =
                disc && (std::abs(dx - dy) < 1.2f || std::abs(dx + dy) < 1.2f) && dx * dx + dy * dy < 16;
            p.at(x, y) = disc ? (stroke ? rgba(40, 40, 50) : rgba(230, 225, 210)) : 0;
        }
    return p;
}

void badge_redraw(benchmark::State& state) {
    embr_buttons_style.store(button_style_xbox);
    // The default bindings: the game's X on the top button (printed Y), its Y
    // on the left (printed X).
    embr_buttons_layout.store(0xB4);
    const Picture game = badge_one().scaled(4);
    Picture work = game;
    for (auto _ : state) {
        state.PauseTiming();
        work.pixels = game.pixels;
        state.ResumeTiming();
        embr_buttons_draw_badge(embr_button_badges[1], work.bytes(), 128, 128);
        benchmark::DoNotOptimize(work.pixels.data());
    }
}
BENCHMARK(badge_redraw)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
