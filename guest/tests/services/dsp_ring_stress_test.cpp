// The output ring between its two threads, with no lock between them: the
// DSP side writing frames while a device thread reads them through the
// callback, as SDL's audio thread does. Meant to run under ThreadSanitizer
// too (a build with TDW_TSAN).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "dsp_test_support.h"
#include "platform/system.h"
#include "state/state_buffer.h"

using namespace dspt;

namespace {

// A device whose thread calls the fill function in blocks for as long as it
// is open, the way SDL's audio thread does; closing waits for the thread.
struct ThreadDevice {
    std::thread thread;
    std::atomic<bool> run{false};
    u32 request = 255;  // frames a call
    int pause_us = 0;   // between calls
    std::atomic<u64> calls{0};
    std::vector<std::pair<i16, i16>> heard;  // the device thread's own until it is joined
    bool keep = false;
};
ThreadDevice g_device;

void device_thread(void (*fill)(u8*, int)) {
    std::vector<u8> buffer(size_t(g_device.request) * 4);
    while (g_device.run.load()) {
        fill(buffer.data(), int(buffer.size()));
        if (g_device.keep)
            for (u32 i = 0; i < g_device.request; i++) {
                i16 f[2];
                std::memcpy(f, &buffer[size_t(i) * 4], 4);
                g_device.heard.emplace_back(f[0], f[1]);
            }
        g_device.calls++;
        if (g_device.pause_us)
            std::this_thread::sleep_for(std::chrono::microseconds(g_device.pause_us));
        else
            std::this_thread::yield();
    }
}

void install_thread_device() {
    DspAudioDeviceCalls calls{};
    calls.open = [](const char*, u32 block, bool, void (*fill)(u8*, int)) -> u32 {
        g_device.run = true;
        g_device.thread = std::thread(device_thread, fill);
        return block;
    };
    calls.close = [] {
        g_device.run = false;
        if (g_device.thread.joinable()) g_device.thread.join();
    };
    calls.playing = [] { return true; };
    calls.muted = [] { return false; };
    dsp_audio_set_device_calls(calls);
}

void close_thread_device() {
    g_device.run = false;
    if (g_device.thread.joinable()) g_device.thread.join();
}

class DspRingStress : public DspTest {
protected:
    void SetUp() override {
        plat::env_unset("SDL_AUDIODRIVER");
        g_device.request = 255;
        g_device.pause_us = 0;
        g_device.calls = 0;
        g_device.heard.clear();
        g_device.keep = false;
        DspTest::SetUp();
        install_thread_device();
    }
    void TearDown() override { close_thread_device(); }
};

}  // namespace

// Requests of 255 frames never skip, and a writer that waits while the ring
// is full drops nothing: the device must hear every frame once, in order,
// whole (left and right from the same frame), with only silence between.
TEST_F(DspRingStress, EveryFrameArrivesOnceInOrderAndWhole) {
    set_switch("VXN_AUDIO_STAY");
    g_device.keep = true;
    std::atomic<bool> opened{false};
    constexpr u32 total_frames = 4000;  // DSP frames of 160
    std::thread writer([&] {
        dsp_audio_first_frame();
        opened = true;
        for (u32 f = 0; f < total_frames; f++) {
            while (dsp_audio_counts().fill > dsp_ring_frames - dsp_frame_samples) std::this_thread::yield();
            i16 frame[dsp_frame_samples * 2];
            for (int i = 0; i < dsp_frame_samples; i++) {
                const u32 v = f * dsp_frame_samples + u32(i);
                frame[2 * i] = i16(v | 1);  // never 0, so that silence stands apart
                frame[2 * i + 1] = i16(~(v | 1));
            }
            dsp_audio_push(frame);
        }
        // A margin of silence after the last frame, so that the device plays
        // it even when it waits for the margin after an underrun.
        while (dsp_audio_counts().fill > dsp_ring_frames - dsp_ring_start_fill) std::this_thread::yield();
        for (u32 f = 0; f < dsp_ring_start_fill / dsp_frame_samples; f++) dsp_audio_push(std::vector<i16>(320).data());
    });
    writer.join();
    ASSERT_TRUE(opened);
    for (int i = 0; i < 20000 && dsp_audio_counts().fill >= dsp_ring_start_fill; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    close_thread_device();

    u32 next = 0, silent = 0;
    for (auto [left, right] : g_device.heard) {
        if (left == 0 && right == 0) {
            silent++;
            continue;
        }
        ASSERT_EQ(right, i16(~left)) << "a torn frame at " << next;
        ASSERT_EQ(left, i16(next | 1)) << "frame " << next;
        next++;
    }
    EXPECT_EQ(next, total_frames * dsp_frame_samples);
    const DspAudioCounts c = dsp_audio_counts();
    EXPECT_EQ(c.dropped, 0u);
    EXPECT_EQ(c.skips, 0u);
    EXPECT_EQ(u64(c.consumed), u64(next) + silent);
}

// The DSP's frames on a thread of their own against the device thread, with
// skips (blocks of 512 from a ring the DSP overfills) and state loads
// emptying the ring while the device reads it.
TEST_F(DspRingStress, TheDspThreadAgainstTheDeviceAndStateLoads) {
    set_switch("VXN_AUDIO_STAY");
    g_device.request = 512;
    g_device.pause_us = 1000;
    // A DSP thread of its own (the fixture runs frames by hand otherwise).
    std::thread dsp([] {
        DspPacer pacer{};
        const f64 base = dsp_base_period_ns(20000);
        const auto start = std::chrono::steady_clock::now();
        f64 now = 0;
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(800)) {
            now = std::chrono::duration<f64, std::nano>(std::chrono::steady_clock::now() - start).count() + 1;
            const f64 until = dsp_pace_step(&pacer, base * dsp_audio_pace(), now);
            if (until > now) std::this_thread::sleep_for(std::chrono::nanoseconds(i64(until - now)));
            dsp_run_frame();
            dsp_audio_after_frame(now / 1e9);
        }
    });
    pipe_state(0);
    std::atomic<bool> done{false};
    std::thread loader([&] {
        StateBuffer out;
        while (!done.load()) {
            dsp_lock(1);
            out.size = 0;
            dsp_state_save(&out);
            StateReader in{out.data, out.size};
            dsp_state_load(&in);
            dsp_lock(0);
            EXPECT_FALSE(in.damaged);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::free(out.data);
    });
    dsp.join();
    done = true;
    loader.join();
    close_thread_device();
    const DspAudioCounts c = dsp_audio_counts();
    EXPECT_GT(g_device.calls.load(), 10u);
    EXPECT_GT(dsp_status().frame, 100);
    EXPECT_EQ(u64(c.consumed), g_device.calls.load() * g_device.request) << "every block counted once";
    EXPECT_LE(c.fill, dsp_ring_frames);
    EXPECT_TRUE(c.open);
}
