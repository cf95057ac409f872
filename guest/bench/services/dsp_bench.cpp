// The DSP's frame (which must finish well within its 4889 us) and the
// output ring's two sides. Run it from a build without the sanitizers.
#include <benchmark/benchmark.h>

#include <cstring>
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
