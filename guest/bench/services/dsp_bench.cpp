// The DSP's frame (which must finish well within its 4889 us), alone and
// with 24 ADPCM sources playing through both their filters into all three
// buses, and the output ring's two sides. Run it from a build without the
// sanitizers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/services/dsp.h"
#include "guest/services/dsp_internal.h"

namespace {

constexpr u32 state_byte = 0x00600000;

void put16(u32 address, u16 v) {
    std::memcpy(guest_mem_range(address, 2), &v, 2);
}
void put32(u32 address, u32 v) {
    std::memcpy(guest_mem_range(address, 4), &v, 4);
}

// The pipe running and, when asked, both auxiliary buses through a delay
// and a reverb of the longest lines (64000 samples each).
void set_up(bool effects) {
    static bool once = [] {
        guest_mem_reserve();
        dsp_frames_by_hand();
        return true;
    }();
    (void)once;
    *guest_mem_range(state_byte, 1) = 0;
    u32 cmd[64] = {0x000D0082, 2, 4, 0, state_byte};
    dsp_handler(nullptr, cmd, nullptr);
    const u32 cfg = dsp_region_address[0] + dsp_config_offset;
    put16(dsp_region_address[0] + dsp_frame_counter_offset, 1);
    put32(cfg + 4, 0x3F800000);
    put32(cfg + 8, 0x3F800000);
    put32(cfg + 12, 0x3F800000);
    u32 dirty = 1u << 16 | 1u << 24 | 1u << 25;
    if (effects) {
        for (u32 bus = 0; bus < 2; bus++) {
            const u32 delay = cfg + dsp_config_delay + bus * dsp_delay_bytes;
            put16(delay + 2, 1);
            put16(delay + 12, 500);
            put16(delay + 16, 100);
            const u32 reverb = cfg + dsp_config_reverb + bus * dsp_reverb_bytes;
            put16(reverb + 2, 1);
            for (u32 l = 0; l < 5; l++) put16(reverb + 28 + 2 * l, 500);
            for (u32 k = 0; k < 7; k++) put16(reverb + 38 + 2 * k, 40);
        }
        dirty |= 0xF << 10;
    }
    put32(cfg, dirty);
    dsp_run_frame();
}

void BM_Frame(benchmark::State& state) {
    set_up(state.range(0) != 0);
    for (auto _ : state) dsp_run_frame();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Frame)->Arg(0)->Arg(1)->ArgNames({"effects"})->Unit(benchmark::kMicrosecond);

// 24 sources, each looping its own ADPCM buffer of 2340 frames (noise, so
// that every frame decodes something new) at a rate of its own, through the
// simple filter and the biquad, into the four channels of all three buses.
void set_up_sources() {
    static bool once = [] {
        constexpr u32 buffer = 0x14000000, physical = 0x20000000;
        constexpr u32 samples = 2340 * dsp_adpcm_frame_samples;
        constexpr u32 bytes = 2340 * dsp_adpcm_frame_bytes;
        std::mt19937 rng(24);
        u8* data = guest_mem_range(buffer, bytes * dsp_source_count);
        for (u32 i = 0; i < bytes * dsp_source_count; i++) data[i] = u8(rng());
        const u32 region = dsp_region_address[0];
        for (u32 i = 0; i < dsp_source_count; i++) {
            const u32 cfg = region + dsp_source_config_offset + i * dsp_source_config_bytes;
            for (u32 g = 0; g < 12; g++) put32(cfg + 0x04 + 4 * g, 0x3E800000);  // 0.25
            const f32 rate = 0.8f + 0.03f * f32(i);
            u32 rate_bits;
            std::memcpy(&rate_bits, &rate, 4);
            put32(cfg + 0x34, rate_bits);
            put16(cfg + 0x3A, 3);
            put16(cfg + 0x3C, 30000);
            put16(cfg + 0x3E, 2000);
            const u16 biquad[5] = {u16(-3000), 9000, 4000, 8000, 4000};  // a2, a1, b2, b1, b0
            for (u32 k = 0; k < 5; k++) put16(cfg + 0x40 + 2 * k, biquad[k]);
            *guest_mem_range(cfg + 0xA0, 1) = 1;
            put32(cfg + 0xAC, dsp_word_order(physical + i * bytes));
            put32(cfg + 0xB0, dsp_word_order(samples));
            put16(cfg + 0xB4, 1 | 2 << 2);
            put16(cfg + 0xBC, 3);  // history given, looping
            put16(cfg + 0xBE, u16(i + 1));
            const u32 coefs = region + dsp_adpcm_coef_offset + i * dsp_adpcm_coef_bytes;
            const i16 pairs[16] = {4000, -2000, 0, 0, 2048, 0, 3500, -1500, 1000, 0, 3000, -1000, 2500, -500, 100, 50};
            std::memcpy(guest_mem_range(coefs, 32), pairs, 32);
            // Reset, enable, coefficients, rate, filters, their settings,
            // gains, format and the embedded buffer.
            put32(cfg, 1u << 29 | 1u << 16 | 1u << 2 | 1u << 18 | 0x7u << 22 | 0x7u << 25 | 1u << 0 | 1u << 30);
        }
        return true;
    }();
    (void)once;
}

void BM_FrameAdpcmSources(benchmark::State& state) {
    set_up(state.range(0) != 0);
    set_up_sources();
    for (int i = 0; i < 4; i++) dsp_run_frame();
    const u8* status = guest_mem_range(dsp_region_address[1] + dsp_status_offset, dsp_status_bytes);
    if (!status || status[0] != 1) {
        state.SkipWithError("the sources do not play");
        return;
    }
    for (auto _ : state) dsp_run_frame();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameAdpcmSources)->Arg(0)->Arg(1)->ArgNames({"effects"})->Unit(benchmark::kMicrosecond);

u32 fake_open(const char*, u32 block, bool, void (*)(u8*, int)) {
    return block;
}

// One DSP frame into the ring and one device block of 512 frames out of it.
void BM_RingFrameAndBlock(benchmark::State& state) {
    static bool once = [] {
        DspAudioDeviceCalls calls{};
        calls.open = fake_open;
        dsp_audio_set_device_calls(calls);
        dsp_audio_open(false);
        return true;
    }();
    (void)once;
    i16 frame[dsp_frame_samples * 2];
    for (int i = 0; i < dsp_frame_samples * 2; i++) frame[i] = i16(i * 37);
    std::vector<u8> block(512 * 4);
    for (int i = 0; i < 12; i++) dsp_audio_push(frame);
    u32 n = 0;
    for (auto _ : state) {
        dsp_audio_push(frame);
        if (++n % 3 == 0) dsp_audio_callback(block.data(), int(block.size()));
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * dsp_frame_samples);
}
BENCHMARK(BM_RingFrameAndBlock);

}  // namespace

BENCHMARK_MAIN();
