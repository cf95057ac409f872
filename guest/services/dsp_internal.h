// What the DSP's files share: the layout of the shared regions, the host
// records of the sources (saved whole in the DSP section, so their layout is
// part of that format), the effects, one frame as the sources see it, the
// output ring's side that the DSP thread drives, and the pure steps the
// tests hold against their tables.
#pragma once
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>

#include "platform/types.h"

struct KernelObject;

static_assert(std::endian::native == std::endian::little, "the DSP section and the shared regions are little-endian");

// ---- Reading and writing the shared regions' little-endian fields

inline u16 get16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}
inline u32 get32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}
inline f32 getf(const u8* p) {
    f32 v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void put16(u8* p, u16 v) {
    std::memcpy(p, &v, 2);
}
inline void put32(u8* p, u32 v) {
    std::memcpy(p, &v, 4);
}

// ---- The DSP's numbers

constexpr u32 dsp_sample_rate = 32728;
constexpr int dsp_frame_samples = 160;  // stereo samples in one frame
constexpr int dsp_source_count = 24;
constexpr int dsp_channels = 4;   // front-left, front-right, back-left, back-right
constexpr int dsp_bus_count = 3;  // main, auxiliary A, auxiliary B
constexpr int dsp_aux_count = 2;
constexpr int dsp_queue_limit = 16;  // buffers waiting in one source's queue

// The two shared regions and the service's address conversion.
constexpr u32 dsp_region_address[2] = {0x1FF50000, 0x1FF70000};
constexpr u32 dsp_region_bytes = 0x8000;
constexpr u32 dsp_dram_base = 0x1FF40000;  // DSP word address a lies at a * 2 + this

// Byte offsets in a region: (DSP word address - 0x8000) * 2.
constexpr u32 dsp_status_offset = 0x0D00;  // 24 source statuses, written
constexpr u32 dsp_status_bytes = 12;
constexpr u32 dsp_config_offset = 0x2860;        // the DSP configuration, read
constexpr u32 dsp_config_bytes = 0xBC;           // up to the end of bus B's reverb
constexpr u32 dsp_intermediate_offset = 0x2924;  // the auxiliary buses the game takes
constexpr u32 dsp_intermediate_bus_bytes = 2560;
constexpr u32 dsp_intermediate_plane_bytes = 640;
constexpr u32 dsp_source_config_offset = 0x3D24;  // 24 source configurations, read
constexpr u32 dsp_source_config_bytes = 0xC0;
constexpr u32 dsp_adpcm_coef_offset = 0x4F24;  // 24 coefficient blocks, read
constexpr u32 dsp_adpcm_coef_bytes = 32;
constexpr u32 dsp_frame_counter_offset = 0x7FFE;  // the game's u16 counter, read
static_assert(dsp_intermediate_offset + dsp_aux_count * dsp_intermediate_bus_bytes == dsp_source_config_offset,
              "the taken buses end where the source configurations begin");
static_assert(dsp_intermediate_plane_bytes == dsp_frame_samples * 4 &&
                  dsp_intermediate_bus_bytes == dsp_channels * dsp_intermediate_plane_bytes,
              "a plane of 160 i32 samples for each of the four channels");
static_assert(dsp_status_offset + dsp_source_count * dsp_status_bytes <= dsp_config_offset, "statuses fit");
static_assert(dsp_source_config_offset + dsp_source_count * dsp_source_config_bytes == dsp_adpcm_coef_offset,
              "the coefficient blocks follow the source configurations");
static_assert(dsp_frame_counter_offset + 2 == dsp_region_bytes, "the counter is a region's last word");

// The DSP configuration's dirty bits and fields (offsets from its start).
enum DspConfigBit : u32 {
    dsp_dirty_aux_a_taken = 8,
    dsp_dirty_aux_b_taken = 9,
    dsp_dirty_delay_a = 10,
    dsp_dirty_delay_b = 11,
    dsp_dirty_reverb_a = 12,
    dsp_dirty_reverb_b = 13,
    dsp_dirty_master_volume = 16,
    dsp_dirty_aux_a_volume = 24,
    dsp_dirty_aux_b_volume = 25,
};
constexpr u32 dsp_config_master_volume = 0x04;
constexpr u32 dsp_config_aux_volume = 0x08;  // A, then B 4 bytes on
constexpr u32 dsp_config_aux_taken = 0x28;   // u16 A, then B 2 bytes on
constexpr u32 dsp_config_delay = 0x2C;       // A, then B 20 bytes on
constexpr u32 dsp_config_reverb = 0x54;      // A, then B 52 bytes on
constexpr u32 dsp_delay_bytes = 20;
constexpr u32 dsp_reverb_bytes = 52;
constexpr u32 dsp_effect_copy_bytes = dsp_delay_bytes + dsp_reverb_bytes;  // one bus's copy
static_assert(dsp_config_delay + dsp_aux_count * dsp_delay_bytes == dsp_config_reverb, "delays, then reverbs");
static_assert(dsp_config_reverb + dsp_aux_count * dsp_reverb_bytes == dsp_config_bytes, "the reverbs end it");

// ---- The sources' host records (filled by the sources' own code)

struct DspBufferEntry {
    u32 length;   // samples
    u32 start;    // the play position it starts at
    u32 address;  // guest address, 0: silence
    u16 id;
    u8 looping;
    u8 from_slot;  // queued from a buffer slot, not the embedded buffer
    u8 restart;    // a looping buffer queued again: it starts at 0
    u8 format;     // 0 PCM8, 1 PCM16, 2 DSP-ADPCM
    u8 channels;   // 1, 2 (0 in an empty entry)
    u8 adpcm_dirty;
    i16 history[2];  // ADPCM yn1, yn2
};
static_assert(sizeof(DspBufferEntry) == 24, "a saved buffer entry");

constexpr u8 dsp_format_limit = 2;    // the highest format
constexpr u8 dsp_channels_limit = 2;  // stereo

struct DspSource {
    i32 enabled;
    i32 id_dirty;    // the current buffer id changed and the game has not seen it yet
    i32 playing;     // a current buffer is loaded
    i32 dry_frames;  // frames in a row that found nothing to play
    u16 sync_count;
    u16 current_id;
    u16 last_id;
    u8 pad0[2];
    f32 rate;
    f32 gain[dsp_bus_count][4];
    f32 gain_origin[dsp_bus_count][4];  // the gains at the frame's start (ramps start there)
    i32 gain_changed[dsp_bus_count];
    u8 format;
    u8 channels;
    u8 pad1[2];
    DspBufferEntry queue[dsp_queue_limit];  // lowest buffer id first
    i32 queued;                             // entries in the queue
    DspBufferEntry current;
    f64 position;      // in the current buffer, in samples
    i32 sample_index;  // of the current sample
    i32 sample[2];     // current sample, left and right
    i32 previous[2];
    i32 adpcm_held;  // the ADPCM frame held decoded, -1 none
    i32 adpcm_next;  // the next ADPCM frame to decode
    i32 adpcm_history[2];
    i32 adpcm_start_history[2];  // at the buffer's start
    i16 adpcm_decoded[14];
    i16 adpcm_coefs[16];
    f64 dc_sum;  // of left samples
    u32 dc_count;
    u8 pad2[4];
};
static_assert(sizeof(DspSource) == 680, "a saved source record");
static_assert(offsetof(DspSource, rate) == 24 && offsetof(DspSource, gain_changed) == 124 &&
                  offsetof(DspSource, format) == 136 && offsetof(DspSource, queue) == 140 &&
                  offsetof(DspSource, queued) == 524 && offsetof(DspSource, current) == 528 &&
                  offsetof(DspSource, position) == 552 && offsetof(DspSource, adpcm_held) == 580 &&
                  offsetof(DspSource, adpcm_decoded) == 604 && offsetof(DspSource, adpcm_coefs) == 632 &&
                  offsetof(DspSource, dc_sum) == 664 && offsetof(DspSource, dc_count) == 672,
              "the saved source record's fields");

struct DspFilter {
    u8 simple_on;
    u8 biquad_on;
    i16 simple_b0, simple_a1;
    i16 b0, b1, b2, a1, a2;
    i32 simple_last[2];  // left, right
    i32 biquad_x[4];     // x1 left, x2 left, x1 right, x2 right
    i32 biquad_y[4];     // y1 left, y2 left, y1 right, y2 right
};
static_assert(sizeof(DspFilter) == 56 && offsetof(DspFilter, simple_last) == 16 && offsetof(DspFilter, biquad_y) == 40,
              "a saved filter record");

// What a source keeps outside its saved record.
struct DspSourceSide {
    f64 dry_debt;       // samples it should have played while dry
    u8 status_visible;  // the game has been shown buffer id dirty...
    u16 visible_at;     // ...since this frame counter of the game
};

// The records, under the DSP mutex.
extern DspSource dsp_sources[dsp_source_count];
extern DspFilter dsp_filters[dsp_source_count];
extern DspSourceSide dsp_source_sides[dsp_source_count];

// One frame as the sources see it: the regions it reads and writes, the
// game's frame counter in the read one, whether the frame raises the game's
// interrupt, the mix buses the sources add into, and the DSP's own frame
// counter (for the traces).
struct DspFrame {
    u32 read_region;   // guest address
    u32 write_region;  // guest address
    u16 read_counter;
    bool raises_interrupt;
    i32 (*buses)[dsp_frame_samples][dsp_channels];  // dsp_bus_count of them
    u16 frame;
};

// Source i's work in one frame: its configuration changes, its 160 samples
// into the buses, its status into the write region. With the DSP mutex held.
void dsp_source_frame(int index, const DspFrame& frame);

// ---- The sources' steps (with the DSP mutex held)

constexpr u32 dsp_length_absent = 0x80000000u;  // a buffer length with this bit is no buffer
constexpr int dsp_adpcm_frame_bytes = 8;        // a header byte and 14 nibbles
constexpr int dsp_adpcm_frame_samples = 14;

// A 32-bit value of the shared memory in DSP order (the high half first)
// from the little-endian word read there, and back: the swap is its own
// inverse.
constexpr u32 dsp_word_order(u32 raw) {
    return raw << 16 | raw >> 16;
}
// The guest address of a buffer's physical address; 0 (silence) for one
// outside the memory the DSP reaches.
u32 dsp_guest_address(u32 physical);
// Decodes one DSP-ADPCM frame with the 8 coefficient pairs, the history
// (yn1, yn2) running on.
void dsp_adpcm_decode(const u8 frame[dsp_adpcm_frame_bytes], const i16 coefs[16], i32 history[2],
                      i16 out[dsp_adpcm_frame_samples]);
// One sample of a channel (0 left, 1 right) through the source's filters
// that are on: the simple one, then the biquad.
i32 dsp_filter_run(DspFilter* filter, int channel, i32 x);
// Starts the source's next buffer: whether there was one. keep_previous: the
// previous sample stays the old current one (a start within playback).
bool dsp_dequeue(int source, bool keep_previous);
// The sample at index of the source's current buffer, left and right (0, 0
// outside it).
void dsp_fetch_sample(int source, i32 index, i32 out[2]);
// Whether a loaded record is one the sources could have left: counts,
// formats, indices and lengths in range, no number that is not one.
bool dsp_source_sound(const DspSource& source);

// Host bytes of a source's buffer [address, address + bytes), or none when
// the range leaves guest memory; the first time for each source and address
// prints one line, and the buffer plays as silence. With the DSP mutex held.
const u8* dsp_buffer_bytes(int source, u32 address, u64 bytes);

// ---- The DSP frame

// The DSP's lines on standard error (each carries its prefix and line end).
void dsp_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The region the frame reads, from the two regions' frame counters (the
// other one is written).
int dsp_read_region(u16 counter0, u16 counter1);
// The final sample of a mixed value (32768 is full scale): soft-limited,
// or, with the limiter off, only clamped. NaN gives silence.
i16 dsp_limit(f64 value, bool limiter);
// A float truncated towards zero to an i32, saturating; NaN gives 0.
i32 dsp_trunc_i32(f64 value);

// The frames are run by hand (tests): the handler never starts the DSP thread.
void dsp_frames_by_hand();
// Tests, with no frame running: the DSP as at the start (its pipe, events,
// mixer, effects and the lines said once; the output ring, closing the
// device and the capture; the sources), frames no longer run by hand.
// False, with a line, once the DSP's own thread runs.
bool dsp_reset_for_test();
// dsp_reset_for_test's parts: the output side, and the sources.
void dsp_audio_reset_for_test();
void dsp_sources_reset_for_test();
// One frame, as the DSP thread runs it (takes the DSP mutex).
void dsp_run_frame();
// The figures the hang line and the tests read.
struct DspStatus {
    i32 running;
    u16 frame;
    KernelObject* events[4];
    KernelObject* semaphore;
    f32 volumes[3];
    i32 taken[2];
    u8 pipe[64];
    u32 pipe_readable;
    // The last frame that ran: its regions, the game's counter it read, and
    // whether it raised the game's interrupt.
    u32 read_region;
    u32 write_region;
    u16 read_counter;
    bool raised;
};
DspStatus dsp_status();

// The DSP thread's pace: the deadline of the next frame on the monotonic
// clock, in ns.
struct DspPacer {
    f64 deadline_ns;  // 0: no frame yet
};
// Advances the deadline by one period: the time to sleep until, or 0 when
// the frame is due now (a deadline more than 0.25 s behind moves to now).
f64 dsp_pace_step(DspPacer* pacer, f64 period_ns, f64 now_ns);
// A frame's base period in ns: 160 / 32728 s, or 1 / hz.
f64 dsp_base_period_ns(f64 hz);

// ---- Effects on the auxiliary buses (not saved: rebuilt from the copies)

struct DspDelayLine {
    std::unique_ptr<f32[]> samples;  // length x 4 channels
    i32 length = 0;
    i32 position = 0;
};

struct DspEffect {
    i32 delay_on = 0;
    f32 d[3] = {};
    f32 delay_state[dsp_channels] = {};
    DspDelayLine delay;
    i32 reverb_on = 0;
    f32 r[7] = {};
    f32 reverb_state[dsp_channels] = {};
    DspDelayLine lines[5];
};

// The samples of a line of f frames.
i32 dsp_line_samples(u32 frames);
// Sets a bus's delay up from its 20 configuration bytes, and its reverb from
// its 52.
void dsp_delay_setup(DspEffect* effect, const u8* delay);
void dsp_effect_setup(DspEffect* effect, const u8* reverb);
// Zeroes every line and state, keeping the set-up.
void dsp_effect_clear(DspEffect* effect);
// Replaces one bus's 160 samples by its delay's and reverb's outputs.
void dsp_effect_run(DspEffect* effect, i32 (*bus)[dsp_channels]);
// The final mix of the three buses into 160 stereo frames.
void dsp_mix_out(i32 (*buses)[dsp_frame_samples][dsp_channels], const f32 volumes[3], bool limiter,
                 i16 out[dsp_frame_samples * 2]);

// ---- The output ring's DSP side

constexpr u32 dsp_ring_frames = 16384;
static_assert((dsp_ring_frames & (dsp_ring_frames - 1)) == 0, "the ring's indices are used modulo its size");
constexpr u32 dsp_ring_start_fill = 1600;   // the callback starts playing at this fill...
constexpr u32 dsp_ring_large_block = 1024;  // ...or at 5/4 of a block above this
constexpr u32 dsp_ring_skip_fill = 8192;    // a fuller ring skips...
constexpr u32 dsp_ring_skip_bytes = 1023;   // ...on a request of more bytes than this...
constexpr u32 dsp_ring_behind = 1536;       // ...to B + this behind the writer
constexpr u32 dsp_ring_fade_frames = 256;
static_assert(dsp_ring_fade_frames * 4 > dsp_ring_skip_bytes, "a request that skips covers the cross-fade");
constexpr u32 dsp_block_default = 512;
constexpr u32 dsp_block_alternate = 1024;  // at least, through the other driver
constexpr u32 dsp_block_limit = 4095;      // doubled up to the first value above this

// The first running frame: the capture file, then the device.
void dsp_audio_first_frame();
// Opens the device (quiet: no failure lines): whether one is open.
bool dsp_audio_open(bool quiet);
// One frame's 160 stereo samples: to the capture file, then the ring.
void dsp_audio_push(const i16 frames[dsp_frame_samples * 2]);
// After each frame, outside the DSP mutex: reopen attempts and the
// lateness check, at now (seconds on the monotonic clock).
void dsp_audio_after_frame(f64 now);
// The factor for the next frame's period from the ring's fill (1 without a
// device).
f64 dsp_audio_pace();
// Empties the ring (a state load): the callback reads on from where the
// writer is now.
void dsp_audio_flush();
// Starts the capture file (VXN_DSP_WAV) at path: only a regular file, new
// or written over, takes it; anything else is refused with one line.
void dsp_wav_open(const char* path);
// Finishes the capture file (its sizes) and closes it.
void dsp_wav_finish();

struct DspAudioCounts {
    u32 fill;
    u32 consumed;
    u32 underruns;
    u32 skips;
    u32 dropped;
    u32 frames_short;
    u32 block;
    u32 capture_frames;
    bool open;
    bool started;
    bool alternate;  // the other driver's flag
    bool stay;
};
DspAudioCounts dsp_audio_counts();
