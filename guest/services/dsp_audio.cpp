// The audio output's DSP side: the ring of 16384 stereo frames between the
// DSP thread (the only writer of the write index) and the device's callback
// (the reader), with no lock between them; the callback's start margin,
// skip with its cross-fade and underruns; opening the device through the
// calls registered from above; the lateness check that moves the output to
// the alternate driver or to longer blocks; the volume; the WAV capture.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "guest/services/dsp.h"
#include "guest/services/dsp_internal.h"
#include "guest/services/service.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

// Where a Windows build falls back to DirectSound: SDL's ALSA driver, which
// plays straight to the sound card's interface instead of through the
// system's sound server.
constexpr const char* alternate_driver = "alsa";
constexpr const char* alternate_name = "ALSA";
constexpr const char* dummy_driver = "dummy";

constexpr u32 ring_mask = dsp_ring_frames - 1;
constexpr f64 pace_smoothing = 0.01;  // of the way to the current fill, each frame
constexpr f64 pace_gain = 0.1;
constexpr f64 pace_limit = 0.05;
constexpr f64 check_window_s = 3.0;  // a check older than this starts over
constexpr f64 check_every_s = 1.0;
constexpr f64 short_below = 0.98;  // a second that took less adds to the frames short...
constexpr f64 late_below = 0.97;   // ...and less than this is a late second
constexpr u32 history_bits = 7;    // the last three seconds
constexpr f64 reopen_every_s = 3.0;
constexpr u32 wav_header_bytes = 44;
constexpr u32 wav_bytes_per_second = dsp_sample_rate * 4;
static_assert(wav_bytes_per_second == 130912, "16-bit stereo at the DSP's rate");
constexpr u64 wav_data_limit = 0xFFFFFFFFull - 36;  // the RIFF size must fit its u32

u32 default_open(const char*, u32, bool, void (*)(u8*, int)) {
    return 0;
}
void default_close() {}
bool default_playing() {
    return false;
}
bool default_muted() {
    return false;
}

struct AudioState {
    // The ring: frames {left, right} packed left | right << 16. The writer
    // fills slots before it publishes the write index; the reader reads them
    // before it publishes the read index.
    u32 ring[dsp_ring_frames] = {};
    std::atomic<u32> write{0};
    std::atomic<u32> read{0};
    // A state load's request to empty the ring: the callback moves the read
    // index to flush_to itself, so that the read index keeps one writer.
    std::atomic<u32> flush_to{0};
    std::atomic<bool> flush_pending{false};
    std::atomic<bool> started{false};  // written by the callback (and while no device runs)
    u32 late_calls = 0;                // the callback's own
    std::atomic<u32> block{dsp_block_default};
    std::atomic<bool> open{false};
    std::atomic<f32> volume{1.0f};
    std::atomic<bool> alternate{false};
    std::atomic<bool> switched{false};
    std::atomic<u32> consumed{0}, underruns{0}, skips{0}, dropped{0}, frames_short{0};
    // The DSP thread's own.
    int stay = -1;  // undecided
    f64 check_time = 0;
    u32 check_consumed = 0;
    u32 history = 0;
    f64 reopen_time = 0;
    f64 smoothed_fill = 0;
    // The capture, under its own lock (the exit finishes it from any thread).
    std::mutex capture_mutex;
    std::FILE* wav = nullptr;
    u64 wav_frames = 0;
    DspAudioDeviceCalls calls{default_open, default_close, default_playing, default_muted};
};

// Never freed: the device's thread may still call in while the process ends.
AudioState& A = *new AudioState();

void put_frame(u8* out, u32 frame, f32 volume) {
    const i16 left = i16(f32(i16(frame & 0xFFFF)) * volume);
    const i16 right = i16(f32(i16(frame >> 16)) * volume);
    std::memcpy(out, &left, 2);
    std::memcpy(out + 2, &right, 2);
}

u32 start_fill(u32 block) {
    return block > dsp_ring_large_block ? block * 5 / 4 : dsp_ring_start_fill;
}

}  // namespace

void dsp_wav_open(const char* path) {
    // A FIFO or a device would hold the DSP thread in its open or its
    // writes: only a regular file takes the capture.
    std::FILE* f = nullptr;
    std::string why;
    switch (plat::file_open_regular_write(path, &f, &why)) {
    case plat::OpenResult::Opened: break;
    case plat::OpenResult::NotRegular:
        dsp_printf("dsp: VXN_DSP_WAV: %s is not a regular file, so nothing is captured\n", path);
        return;
    case plat::OpenResult::Failed:
        dsp_printf("dsp: VXN_DSP_WAV: %s could not be created (%s), so nothing is captured\n", path, why.c_str());
        return;
    }
    u8 h[wav_header_bytes] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);  // the fmt chunk's size
    put16(h + 20, 1);   // PCM
    put16(h + 22, 2);
    put32(h + 24, dsp_sample_rate);
    put32(h + 28, wav_bytes_per_second);
    put16(h + 32, 4);  // bytes a frame
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    if (std::fwrite(h, 1, sizeof h, f) != sizeof h || std::fflush(f) != 0) {
        dsp_printf("dsp: VXN_DSP_WAV: %s could not be written, so nothing is captured\n", path);
        std::fclose(f);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(A.capture_mutex);
        A.wav = f;
        A.wav_frames = 0;
    }
    // The game's own end of the process leaves through quick_exit.
    static const bool registered = [] {
        std::atexit(dsp_wav_finish);
        std::at_quick_exit(dsp_wav_finish);
        return true;
    }();
    (void)registered;
}

namespace {

// Writes the sizes into the header and closes the file. With the capture lock held.
void capture_finish_locked() {
    if (!A.wav) return;
    u8 size[4];
    const u32 data = u32(A.wav_frames * 4);
    put32(size, data + 36);
    std::fseek(A.wav, 4, SEEK_SET);
    std::fwrite(size, 1, 4, A.wav);
    put32(size, data);
    std::fseek(A.wav, 40, SEEK_SET);
    std::fwrite(size, 1, 4, A.wav);
    std::fclose(A.wav);
    A.wav = nullptr;
}

void capture_push(const i16* frames) {
    std::lock_guard<std::mutex> lock(A.capture_mutex);
    if (!A.wav) return;
    if ((A.wav_frames + dsp_frame_samples) * 4 > wav_data_limit) {
        dsp_printf("dsp: the capture file is as long as a WAV file can be, so the capture ends here\n");
        capture_finish_locked();
        return;
    }
    if (std::fwrite(frames, 4, dsp_frame_samples, A.wav) != size_t(dsp_frame_samples)) {
        dsp_printf("dsp: the capture file could not be written, so the capture ends here\n");
        capture_finish_locked();
        return;
    }
    A.wav_frames += dsp_frame_samples;
}

bool open_through(const char* driver, bool quiet) {
    const u32 block = A.block.load(std::memory_order_relaxed);
    // The callback does not run while no device is open.
    A.started.store(false, std::memory_order_relaxed);
    const u32 got = A.calls.open(driver, block, quiet, dsp_audio_callback);
    if (!got) return false;
    A.smoothed_fill = block + dsp_ring_behind;
    A.open.store(true, std::memory_order_release);
    return true;
}

void close_device() {
    A.open.store(false, std::memory_order_release);
    A.calls.close();
}

bool decide_stay() {
    if (A.stay < 0) {
        const ServiceSwitches& sw = services_switches();
        A.stay = sw.audio_stay || (sw.audio_driver_chosen && !sw.audio_late_set);
    }
    return A.stay != 0;
}

// Moves the output on after late seconds: to the alternate driver, or
// through it to blocks twice as long.
void move_output(f64 ratio, f64 now) {
    const u32 block = A.block.load(std::memory_order_relaxed);
    if (A.alternate.load(std::memory_order_relaxed)) {
        dsp_printf(
            "vxn: audio: the output took %.0f%% of the sound in the last second through %s too: its blocks twice as "
            "long (%u frames)\n",
            ratio * 100, alternate_name, block * 2);
        close_device();
        A.block.store(block * 2, std::memory_order_relaxed);
        A.check_time = 0;
        A.reopen_time = now;
        dsp_audio_open(false);
        return;
    }
    dsp_printf(
        "vxn: audio: the output took %.0f%% of the sound in the last second (late again and again): opening it again "
        "through %s\n",
        ratio * 100, alternate_name);
    close_device();
    A.alternate.store(true, std::memory_order_relaxed);
    A.check_time = 0;
    A.reopen_time = now;
    if (dsp_audio_open(false)) {
        A.switched.store(true, std::memory_order_relaxed);
        return;
    }
    A.alternate.store(false, std::memory_order_relaxed);
    A.stay = 1;
    dsp_audio_open(false);
}

}  // namespace

void dsp_audio_set_device_calls(const DspAudioDeviceCalls& calls) {
    A.calls.open = calls.open ? calls.open : default_open;
    A.calls.close = calls.close ? calls.close : default_close;
    A.calls.playing = calls.playing ? calls.playing : default_playing;
    A.calls.muted = calls.muted ? calls.muted : default_muted;
}

bool dsp_audio_open(bool quiet) {
    const bool alternate = A.alternate.load(std::memory_order_relaxed);
    if (!alternate)
        A.block.store(dsp_block_default, std::memory_order_relaxed);
    else if (A.block.load(std::memory_order_relaxed) < dsp_block_alternate)
        A.block.store(dsp_block_alternate, std::memory_order_relaxed);
    return open_through(alternate ? alternate_driver : nullptr, quiet);
}

void dsp_audio_first_frame() {
    const ServiceSwitches& sw = services_switches();
    if (sw.dsp_wav) dsp_wav_open(sw.dsp_wav);
    if (A.calls.muted()) {
        if (!sw.dsp_dummy_test) return;
        A.block.store(dsp_block_default, std::memory_order_relaxed);
        open_through(dummy_driver, false);
        return;
    }
    if (!dsp_audio_open(false) && A.alternate.load(std::memory_order_relaxed)) {
        A.alternate.store(false, std::memory_order_relaxed);
        dsp_audio_open(false);
    }
}

void dsp_audio_push(const i16 frames[dsp_frame_samples * 2]) {
    capture_push(frames);
    if (!A.open.load(std::memory_order_acquire)) return;
    u32 w = A.write.load(std::memory_order_relaxed);
    const u32 r = A.read.load(std::memory_order_acquire);
    u32 dropped = 0;
    for (int i = 0; i < dsp_frame_samples; i++) {
        if (w - r >= dsp_ring_frames) {
            dropped++;
            continue;
        }
        A.ring[w & ring_mask] = u32(u16(frames[2 * i])) | u32(u16(frames[2 * i + 1])) << 16;
        w++;
    }
    A.write.store(w, std::memory_order_release);
    if (dropped) A.dropped.fetch_add(dropped, std::memory_order_relaxed);
}

void dsp_audio_callback(u8* stream, int bytes) {
    const ServiceSwitches& sw = services_switches();
    if (sw.audio_late_every && ++A.late_calls % sw.audio_late_every == 0) plat::sleep_ms(sw.audio_late_ms);
    const u32 n = bytes > 0 ? u32(bytes) / 4 : 0;
    A.consumed.fetch_add(n, std::memory_order_relaxed);
    if (A.flush_pending.exchange(false, std::memory_order_acquire))
        A.read.store(A.flush_to.load(std::memory_order_relaxed), std::memory_order_relaxed);
    u32 r = A.read.load(std::memory_order_relaxed);
    const u32 w = A.write.load(std::memory_order_acquire);
    const u32 block = A.block.load(std::memory_order_relaxed);
    const f32 volume = A.volume.load(std::memory_order_relaxed);

    if (!A.started.load(std::memory_order_relaxed)) {
        if (w - r < start_fill(block)) {
            std::memset(stream, 0, size_t(n) * 4);
            return;
        }
        A.started.store(true, std::memory_order_relaxed);
    }
    u32 i = 0;
    if (w - r > dsp_ring_skip_fill && u32(bytes) > dsp_ring_skip_bytes) {
        // Too far behind the DSP: jump to the writer's target distance,
        // fading from the old place into the new one.
        const u32 to = w - (block + dsp_ring_behind);
        for (; i < dsp_ring_fade_frames; i++) {
            const u32 a = A.ring[(r + i) & ring_mask], b = A.ring[(to + i) & ring_mask];
            const f32 weight = f32(i) / dsp_ring_fade_frames;
            const f32 left = (f32(i16(a & 0xFFFF)) * (1 - weight) + f32(i16(b & 0xFFFF)) * weight) * volume;
            const f32 right = (f32(i16(a >> 16)) * (1 - weight) + f32(i16(b >> 16)) * weight) * volume;
            const i16 out[2] = {i16(left), i16(right)};
            std::memcpy(stream + 4 * i, out, 4);
        }
        A.dropped.fetch_add(to - r, std::memory_order_relaxed);
        A.skips.fetch_add(1, std::memory_order_relaxed);
        r = to + dsp_ring_fade_frames;
    }
    for (; i < n; i++) {
        if (r == w) {
            A.underruns.fetch_add(1, std::memory_order_relaxed);
            std::memset(stream + 4 * i, 0, size_t(n - i) * 4);
            A.started.store(false, std::memory_order_relaxed);
            break;
        }
        put_frame(stream + 4 * i, A.ring[r & ring_mask], volume);
        r++;
    }
    A.read.store(r, std::memory_order_release);
}

void dsp_audio_after_frame(f64 now) {
    const bool stay = decide_stay();
    if (!A.open.load(std::memory_order_relaxed)) {
        if (A.reopen_time > 0 && now - A.reopen_time > reopen_every_s) {
            A.reopen_time = now;
            A.check_time = 0;
            dsp_audio_open(true);
        }
        return;
    }
    if (stay) return;
    if (!A.calls.playing()) {
        A.check_time = 0;
        return;
    }
    const u32 consumed = A.consumed.load(std::memory_order_relaxed);
    if (A.check_time == 0 || now - A.check_time > check_window_s) {
        A.check_time = now;
        A.check_consumed = consumed;
        A.history = 0;
        return;
    }
    const f64 seconds = now - A.check_time;
    if (seconds < check_every_s) return;
    const f64 ratio = f64(consumed - A.check_consumed) / (f64(dsp_sample_rate) * seconds);
    if (ratio < short_below)
        A.frames_short.fetch_add(u32((1 - ratio) * seconds * dsp_sample_rate), std::memory_order_relaxed);
    A.history = (A.history << 1 | (ratio < late_below ? 1 : 0)) & history_bits;
    A.check_time = now;
    A.check_consumed = consumed;
    if (std::popcount(A.history) >= 2 &&
        (!A.alternate.load(std::memory_order_relaxed) || A.block.load(std::memory_order_relaxed) <= dsp_block_limit))
        move_output(ratio, now);
}

f64 dsp_audio_pace() {
    if (!A.open.load(std::memory_order_relaxed)) return 1.0;
    const u32 fill = A.write.load(std::memory_order_relaxed) - A.read.load(std::memory_order_relaxed);
    const f64 target = A.block.load(std::memory_order_relaxed) + dsp_ring_behind;
    A.smoothed_fill += (f64(std::min(fill, dsp_ring_frames)) - A.smoothed_fill) * pace_smoothing;
    const f64 x = (A.smoothed_fill - target) / target * pace_gain;
    return x > pace_limit ? 1 + pace_limit : 1 + std::max(x, -pace_limit);
}

void dsp_audio_flush() {
    A.flush_to.store(A.write.load(std::memory_order_relaxed), std::memory_order_relaxed);
    A.flush_pending.store(true, std::memory_order_release);
}

void dsp_wav_finish() {
    std::lock_guard<std::mutex> lock(A.capture_mutex);
    capture_finish_locked();
}

void dsp_audio_reset_for_test() {
    dsp_wav_finish();
    if (A.open.load()) A.calls.close();
    A.~AudioState();
    new (&A) AudioState();
}

DspAudioCounts dsp_audio_counts() {
    DspAudioCounts c{};
    c.fill = A.write.load(std::memory_order_relaxed) - A.read.load(std::memory_order_relaxed);
    c.consumed = A.consumed.load(std::memory_order_relaxed);
    c.underruns = A.underruns.load(std::memory_order_relaxed);
    c.skips = A.skips.load(std::memory_order_relaxed);
    c.dropped = A.dropped.load(std::memory_order_relaxed);
    c.frames_short = A.frames_short.load(std::memory_order_relaxed);
    c.block = A.block.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(A.capture_mutex);
        c.capture_frames = u32(A.wav_frames);
    }
    c.open = A.open.load(std::memory_order_relaxed);
    c.started = A.started.load(std::memory_order_relaxed);
    c.alternate = A.alternate.load(std::memory_order_relaxed);
    c.stay = A.stay > 0;
    return c;
}

void dsp_audio_set_volume(float volume) {
    A.volume.store(!(volume > 0) ? 0.0f : volume > 1 ? 1.0f : volume, std::memory_order_relaxed);
}

void dsp_audio_set_directsound(bool on) {
    A.alternate.store(on, std::memory_order_relaxed);
}

bool dsp_audio_take_directsound_switch() {
    return A.switched.exchange(false, std::memory_order_relaxed);
}

u32 dsp_audio_glitches() {
    return A.underruns.load(std::memory_order_relaxed) + A.skips.load(std::memory_order_relaxed);
}

void dsp_audio_report() {
    if (!A.open.load(std::memory_order_relaxed)) return;
    const DspAudioCounts c = dsp_audio_counts();
    dsp_printf("vxn: audio ring fill %u frames, underruns %u, dropped %u in %u skips; the output %u ms short in all\n",
               c.fill, c.underruns, c.dropped, c.skips, u32(c.frames_short / 32.728));
}
#include <new>
