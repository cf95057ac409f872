// The DSP's 24 sources: each frame, for each source in turn, the game's
// configuration changes, 160 samples from its queue of buffers (PCM8, PCM16
// or DSP-ADPCM, interpolated one sample behind the play position, through its
// filters and ramped gains) into the three mix buses, and its status for the
// game. Everything here runs with the DSP mutex held.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "guest/cpu/guest_mem.h"
#include "guest/services/dsp_internal.h"
#include "guest/services/service.h"

namespace {

// The dirty bits of a source's configuration.
enum SourceBit : u32 {
    dirty_format = 0,  // bits 0 and 1 both say the format word changed
    dirty_format_too = 1,
    dirty_adpcm_coefs = 2,
    dirty_clear_queue = 4,
    dirty_enable = 16,
    dirty_interpolation = 17,
    dirty_rate = 18,
    dirty_slots = 19,
    dirty_play_position = 21,
    dirty_filters_on = 22,
    dirty_simple = 23,
    dirty_biquad = 24,
    dirty_gain0 = 25,  // 26 and 27 for gains 1 and 2
    dirty_sync = 28,
    dirty_reset = 29,
    dirty_embedded = 30,
};

// A source configuration's fields (offsets in its record).
constexpr u32 cfg_gains = 0x04;  // 3 gains of four f32
constexpr u32 cfg_rate = 0x34;
constexpr u32 cfg_interpolation = 0x38;  // and its companion byte after it
constexpr u32 cfg_filters_on = 0x3A;
constexpr u32 cfg_simple = 0x3C;  // b0, a1
constexpr u32 cfg_biquad = 0x40;  // a2, a1, b2, b1, b0
constexpr u32 cfg_slots_changed = 0x4A;
constexpr u32 cfg_slots = 0x4C;
constexpr u32 cfg_enable = 0xA0;
constexpr u32 cfg_sync = 0xA2;
constexpr u32 cfg_play_position = 0xA4;
constexpr u32 cfg_embedded_address = 0xAC;
constexpr u32 cfg_embedded_length = 0xB0;
constexpr u32 cfg_format = 0xB4;
constexpr u32 cfg_embedded_history = 0xB8;
constexpr u32 cfg_embedded_flags = 0xBC;
constexpr u32 cfg_embedded_id = 0xBE;
constexpr int slot_count = 4;
constexpr u32 slot_bytes = 20;
static_assert(cfg_gains + dsp_bus_count * 16 == cfg_rate, "the three gains lie before the rate");
static_assert(cfg_slots + slot_count * slot_bytes <= cfg_enable, "the slots fit before the enable byte");
static_assert(cfg_embedded_id + 2 == dsp_source_config_bytes, "the embedded buffer's id ends the record");

// A buffer slot's fields.
constexpr u32 slot_address = 0;
constexpr u32 slot_length = 4;
constexpr u32 slot_history = 10;
constexpr u32 slot_adpcm_dirty = 14;
constexpr u32 slot_looping = 15;
constexpr u32 slot_id = 16;

// A source's status record in the write region.
constexpr u32 status_enabled = 0;
constexpr u32 status_id_dirty = 1;
constexpr u32 status_sync = 2;
constexpr u32 status_position = 4;
constexpr u32 status_current_id = 8;
constexpr u32 status_last_id = 10;
static_assert(status_last_id + 2 == dsp_status_bytes, "the last buffer id ends a status");

constexpr int changes_a_sample = 8;               // buffer changes at most for one sample
constexpr int stop_after_dry = 40;                // a source stops on the next dry frame after these
constexpr int catch_up_steps = 32;                // buffers a late source skips through at most
constexpr int dry_lines = 12;                     // of "ran dry"
constexpr int refusal_lines = 32;                 // of full queues and formats no buffer has
constexpr u32 dc_window = 32727;                  // samples above which VXN_DSP_DC takes the mean
constexpr f64 dc_limit = 300;                     // a mean beyond which it tells
constexpr f64 ramp_last = dsp_frame_samples - 1;  // a changed gain is full at this sample
static_assert(dsp_frame_samples == 160, "the ramp and the dry debt count 160 samples a frame");

// The memory the DSP reaches, as (physical start, end, guest address of start).
struct PhysicalWindow {
    u32 start, end, guest;
};
constexpr PhysicalWindow windows[] = {
    {0x18000000, 0x18E20000, 0x1F000000},  // VRAM and what lies above it
    {0x20000000, 0x28000000, 0x14000000},  // FCRAM, through the linear heap's addresses
};

// What a source's current buffer is on the host, worked out at each start
// and at each frame (so that a loaded state needs nothing more).
struct Current {
    const u8* bytes;  // none: silence
    u32 length;
    u8 format;
    bool stereo;
};

// What the traces printed last of each source.
struct Traced {
    i32 enabled;
    u16 current_id, last_id, sync;
    i32 queued;
};

// VXN_DSP_LAG's course.
struct Lag {
    bool started = false;
    u32 left = 0;  // frames to stand still
};

struct Sources {
    Current current[dsp_source_count] = {};
    Traced traced[dsp_source_count] = {};
    Lag lag;
    int dry_lines = 0;
    int refusal_lines = 0;
};

// Never freed: the DSP thread runs until the process ends, past the static
// destructors of a normal exit.
Sources& S = *new Sources();

i16 geti16(const u8* p) {
    i16 v;
    std::memcpy(&v, p, 2);
    return v;
}
// A field in DSP order.
u32 get_dsp32(const u8* p) {
    return dsp_word_order(get32(p));
}

// A number (never NaN) truncated towards zero, saturating.
inline i32 trunc_i32(f64 v) {
    return i32(std::clamp(v, -2147483648.0, 2147483647.0));
}

i32 clamp16(i64 v) {
    return i32(std::clamp<i64>(v, -32768, 32767));
}

bool present(u32 length) {
    return (length & dsp_length_absent) == 0;
}

bool entry_empty(const DspBufferEntry& e) {
    static constexpr DspBufferEntry none{};
    return std::memcmp(&e, &none, sizeof e) == 0;
}

// A line about something of the game's that the sources cannot take, the
// first 32 times.
void refusal(const char* format, ...) __attribute__((format(printf, 1, 2)));
void refusal(const char* format, ...) {
    if (S.refusal_lines >= refusal_lines) return;
    S.refusal_lines++;
    char line[200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    dsp_printf("%s%s\n", line, S.refusal_lines == refusal_lines ? " (no more of these)" : "");
}

// Puts a buffer into the source's queue after every entry with an equal or
// lower id; a full queue drops it.
bool queue_buffer(int index, const DspBufferEntry& e) {
    DspSource& s = dsp_sources[index];
    if (s.queued >= dsp_queue_limit) {
        refusal("dsp: source %d's queue already holds %d buffers, so buffer %u was dropped", index, dsp_queue_limit,
                e.id);
        return false;
    }
    int at = s.queued;
    while (at > 0 && s.queue[at - 1].id > e.id) at--;
    std::memmove(&s.queue[at + 1], &s.queue[at], sizeof(DspBufferEntry) * size_t(s.queued - at));
    s.queue[at] = e;
    s.queued++;
    return true;
}

u64 buffer_bytes(const DspBufferEntry& e) {
    const u64 n = e.length;
    if (e.format == 2) return (n + dsp_adpcm_frame_samples - 1) / dsp_adpcm_frame_samples * dsp_adpcm_frame_bytes;
    return n * (e.format == 1 ? 2 : 1) * (e.channels == 2 ? 2 : 1);
}

// Works out the host side of the source's current buffer.
void refresh(int index) {
    const DspBufferEntry& e = dsp_sources[index].current;
    Current& c = S.current[index];
    c.length = e.length;
    c.format = e.format;
    c.stereo = e.channels == 2 && e.format != 2;
    c.bytes =
        e.address && e.length && present(e.length) ? dsp_buffer_bytes(index, e.address, buffer_bytes(e)) : nullptr;
}

// The decoded ADPCM sample at index (inside the buffer): decoding runs on
// frame by frame and holds the last frame; an earlier frame decodes again
// from the buffer's first.
i32 adpcm_sample(DspSource& s, const u8* bytes, u32 index) {
    const i32 frame = i32(index / dsp_adpcm_frame_samples);
    if (frame != s.adpcm_held) {
        if (frame < s.adpcm_next) {
            s.adpcm_next = 0;
            std::memcpy(s.adpcm_history, s.adpcm_start_history, sizeof s.adpcm_history);
        }
        for (; s.adpcm_next <= frame; s.adpcm_next++) {
            dsp_adpcm_decode(bytes + size_t(s.adpcm_next) * dsp_adpcm_frame_bytes, s.adpcm_coefs, s.adpcm_history,
                             s.adpcm_decoded);
            s.adpcm_held = s.adpcm_next;
        }
    }
    return s.adpcm_decoded[index % dsp_adpcm_frame_samples];
}

// The sample at index of the source's current buffer (0, 0 outside it).
inline void fetch(int index, i32 at, i32 out[2]) {
    out[0] = out[1] = 0;
    const Current& c = S.current[index];
    if (!c.bytes || at < 0 || u32(at) >= c.length) return;
    const size_t i = size_t(at);
    switch (c.format) {
    case 0:
        if (c.stereo) {
            out[0] = i8(c.bytes[2 * i]) * 256;
            out[1] = i8(c.bytes[2 * i + 1]) * 256;
        } else {
            out[0] = out[1] = i8(c.bytes[i]) * 256;
        }
        break;
    case 1:
        if (c.stereo) {
            out[0] = geti16(c.bytes + 4 * i);
            out[1] = geti16(c.bytes + 4 * i + 2);
        } else {
            out[0] = out[1] = geti16(c.bytes + 2 * i);
        }
        break;
    default: out[0] = out[1] = adpcm_sample(dsp_sources[index], c.bytes, u32(at));
    }
}

// ---- The filters

// The simple filter: the products summed as the DSP's 32-bit accumulator
// does (a sum past its range wraps before the shift).
inline i32 simple_step(const DspFilter& f, i32* last, i32 x) {
    const u32 sum = u32(i64(x) * f.simple_b0) + u32(i64(*last) * f.simple_a1);
    *last = clamp16(i32(sum) >> 15);
    return *last;
}

// The biquad, with 64-bit products; xs and ys hold x1, x2 and y1, y2.
inline i32 biquad_step(const DspFilter& f, i32* xs, i32* ys, i32 x) {
    const i64 sum = i64(f.b0) * x + i64(f.b1) * xs[0] + i64(f.b2) * xs[1] + i64(f.a1) * ys[0] + i64(f.a2) * ys[1];
    const i32 y = clamp16(sum >> 14);
    xs[1] = xs[0];
    xs[0] = x;
    ys[1] = ys[0];
    ys[0] = y;
    return y;
}

// A frame's samples through the filters that are on, each channel with its
// own state, which is kept in locals over the block.
void filter_block(DspFilter* f, i32 (*values)[2], int count) {
    for (int c = 0; c < 2; c++) {
        i32 last = f->simple_last[c];
        i32 xs[2] = {f->biquad_x[2 * c], f->biquad_x[2 * c + 1]};
        i32 ys[2] = {f->biquad_y[2 * c], f->biquad_y[2 * c + 1]};
        for (int n = 0; n < count; n++) {
            i32 x = values[n][c];
            if (f->simple_on) x = simple_step(*f, &last, x);
            if (f->biquad_on) x = biquad_step(*f, xs, ys, x);
            values[n][c] = x;
        }
        f->simple_last[c] = last;
        f->biquad_x[2 * c] = xs[0];
        f->biquad_x[2 * c + 1] = xs[1];
        f->biquad_y[2 * c] = ys[0];
        f->biquad_y[2 * c + 1] = ys[1];
    }
}

// ---- Configuration

void trace_filters(int index, const DspFrame& frame) {
    const DspFilter& f = dsp_filters[index];
    dsp_printf("dsp: frame %u src %d filters %d%d simple b0 %d a1 %d biquad b %d %d %d a %d %d\n", frame.frame, index,
               f.simple_on, f.biquad_on, f.simple_b0, f.simple_a1, f.b0, f.b1, f.b2, f.a1, f.a2);
}

// The format word: channels 1 or 2, formats 0 to 2. A value no buffer has
// leaves what the source had, with a line.
void take_format(int index, u16 word) {
    DspSource& s = dsp_sources[index];
    const u32 channels = word & 3, format = word >> 2 & 3;
    if (channels == 0 || channels > dsp_channels_limit || format > dsp_format_limit) {
        refusal("dsp: source %d was given the format word %04x, which no buffer has, so it keeps its format", index,
                unsigned(word));
        return;
    }
    s.channels = u8(channels);
    s.format = u8(format);
}

void take_changes(int index, u8* cfg, const DspFrame& frame) {
    const u32 dirty = get32(cfg);
    if (!dirty) return;
    auto bit = [dirty](u32 b) { return (dirty >> b & 1) != 0; };
    DspSource& s = dsp_sources[index];
    DspFilter& f = dsp_filters[index];
    const bool trace = services_switches().dsp_trace;

    if (bit(dirty_reset)) {
        s = DspSource{};
        s.channels = 1;
        s.rate = 1.0f;
        dsp_source_sides[index].dry_debt = 0;
        f = DspFilter{};
    }
    if (bit(dirty_clear_queue)) {
        std::memset(s.queue, 0, sizeof s.queue);
        s.queued = 0;
    }
    if (bit(dirty_enable)) s.enabled = cfg[cfg_enable] != 0;
    if (bit(dirty_sync)) s.sync_count = get16(cfg + cfg_sync);
    if (bit(dirty_adpcm_coefs)) {
        const u8* coefs =
            guest_mem_range(frame.read_region + dsp_adpcm_coef_offset + u32(index) * dsp_adpcm_coef_bytes, 32);
        if (coefs) std::memcpy(s.adpcm_coefs, coefs, sizeof s.adpcm_coefs);
    }
    if (bit(dirty_rate)) {
        const f32 rate = getf(cfg + cfg_rate);
        // Not a number, or not above 0: the buffer's own rate.
        s.rate = std::isfinite(rate) && rate > 0 ? rate : 1.0f;
    }
    if (bit(dirty_interpolation) && trace)
        dsp_printf("dsp: frame %u src %d interpolation %d %02x rate %.3f\n", frame.frame, index, cfg[cfg_interpolation],
                   cfg[cfg_interpolation + 1], s.rate);

    if (bit(dirty_filters_on)) {
        const u16 on = get16(cfg + cfg_filters_on);
        const u8 simple = on & 1, biquad = on >> 1 & 1;
        if (f.simple_on && !simple) {
            f.simple_b0 = f.simple_a1 = 0;
            f.simple_last[0] = f.simple_last[1] = 0;
        }
        if (f.biquad_on && !biquad) {
            f.b0 = f.b1 = f.b2 = f.a1 = f.a2 = 0;
            std::memset(f.biquad_x, 0, sizeof f.biquad_x);
            std::memset(f.biquad_y, 0, sizeof f.biquad_y);
        }
        f.simple_on = simple;
        f.biquad_on = biquad;
    }
    if (bit(dirty_simple)) {
        f.simple_b0 = geti16(cfg + cfg_simple);
        f.simple_a1 = geti16(cfg + cfg_simple + 2);
    }
    if (bit(dirty_biquad)) {
        f.a2 = geti16(cfg + cfg_biquad);
        f.a1 = geti16(cfg + cfg_biquad + 2);
        f.b2 = geti16(cfg + cfg_biquad + 4);
        f.b1 = geti16(cfg + cfg_biquad + 6);
        f.b0 = geti16(cfg + cfg_biquad + 8);
    }
    if (trace && (bit(dirty_filters_on) || bit(dirty_simple) || bit(dirty_biquad))) trace_filters(index, frame);

    for (int b = 0; b < dsp_bus_count; b++) {
        if (!bit(dirty_gain0 + u32(b))) continue;
        f32 given[4];
        std::memcpy(given, cfg + cfg_gains + 16 * b, sizeof given);
        // Kept as numbers: one that is none would silence the channel, and
        // an infinite one saturate it, as the largest float does.
        for (f32& g : given)
            if (std::isnan(g)) {
                g = 0;
            } else if (std::isinf(g)) {
                g = std::copysign(std::numeric_limits<f32>::max(), g);
            }
        if (trace && std::memcmp(given, s.gain[b], sizeof given) != 0)
            dsp_printf("dsp: frame %u src %d gain %d: %.3f %.3f %.3f %.3f\n", frame.frame, index, b, given[0], given[1],
                       given[2], given[3]);
        if (!s.gain_changed[b]) std::memcpy(s.gain_origin[b], s.gain[b], sizeof given);
        std::memcpy(s.gain[b], given, sizeof given);
        s.gain_changed[b] = 1;
    }

    if (bit(dirty_format) || bit(dirty_format_too) || bit(dirty_embedded)) take_format(index, get16(cfg + cfg_format));
    if (bit(dirty_embedded)) {
        const u32 length = get_dsp32(cfg + cfg_embedded_length);
        if (present(length)) {
            const u16 flags = get16(cfg + cfg_embedded_flags);
            DspBufferEntry e{};
            e.length = length;
            e.start = bit(dirty_play_position) ? get_dsp32(cfg + cfg_play_position) : 0;
            e.address = dsp_guest_address(get_dsp32(cfg + cfg_embedded_address));
            e.id = get16(cfg + cfg_embedded_id);
            e.looping = flags >> 1 & 1;
            e.adpcm_dirty = flags & 1;
            e.format = s.format;
            e.channels = s.channels;
            e.history[0] = geti16(cfg + cfg_embedded_history);
            e.history[1] = geti16(cfg + cfg_embedded_history + 2);
            queue_buffer(index, e);
        }
    }
    if (bit(dirty_slots)) {
        const u16 changed = get16(cfg + cfg_slots_changed);
        for (int k = 0; k < slot_count; k++) {
            const u8* slot = cfg + cfg_slots + u32(k) * slot_bytes;
            const u32 length = get_dsp32(slot + slot_length);
            if (!(changed >> k & 1) || !present(length)) continue;
            DspBufferEntry e{};
            e.length = length;
            e.address = dsp_guest_address(get_dsp32(slot + slot_address));
            e.id = get16(slot + slot_id);
            e.looping = slot[slot_looping] != 0;
            e.from_slot = 1;
            e.format = s.format;
            e.channels = s.channels;
            e.adpcm_dirty = slot[slot_adpcm_dirty] != 0;
            e.history[0] = geti16(slot + slot_history);
            e.history[1] = geti16(slot + slot_history + 2);
            queue_buffer(index, e);
        }
        put16(cfg + cfg_slots_changed, 0);
    }
    put32(cfg, 0);
}

// ---- Playback

// Stops the source for good: it ran dry for too long.
void stop(int index) {
    DspSource& s = dsp_sources[index];
    s.enabled = 0;
    s.id_dirty = 1;
    s.last_id = s.current_id;
    s.current_id = 0;
    // Enabled again, it counts its dry frames from the start.
    s.dry_frames = 0;
    dsp_source_sides[index].status_visible = 0;
    dsp_source_sides[index].dry_debt = 0;
}

// A late buffer after dry frames: the source goes on as far as it would
// have played meanwhile.
void catch_up(int index) {
    DspSource& s = dsp_sources[index];
    f64& debt = dsp_source_sides[index].dry_debt;
    for (int step = 0; step < catch_up_steps && debt > 0; step++) {
        const f64 remains = f64(s.current.length) - s.position;
        if (debt < remains) {
            s.position += debt;
            break;
        }
        debt -= std::max(remains, 0.0);
        s.position = s.current.length;
        if (!dsp_dequeue(index, false)) break;
    }
    debt = 0;
}

// Brings the current and previous samples up to the play position.
void step_samples(int index) {
    DspSource& s = dsp_sources[index];
    const f64 whole = std::floor(s.position);
    const i32 target = whole >= f64(S.current[index].length) ? i32(S.current[index].length) : i32(whole);
    if (target <= s.sample_index) return;
    // Samples passed over on the way are never heard: only the two around
    // the position are fetched (ADPCM still decodes every frame between).
    if (target - s.sample_index >= 2) {
        fetch(index, target - 1, s.previous);
    } else {
        s.previous[0] = s.sample[0];
        s.previous[1] = s.sample[1];
    }
    fetch(index, target, s.sample);
    s.sample_index = target;
}

void finish_gains(DspSource& s) {
    for (int b = 0; b < dsp_bus_count; b++) {
        if (!s.gain_changed[b]) continue;
        std::memcpy(s.gain_origin[b], s.gain[b], sizeof s.gain[b]);
        s.gain_changed[b] = 0;
    }
}

void note_dc(int index) {
    DspSource& s = dsp_sources[index];
    if (s.dc_count <= dc_window) return;
    const f64 mean = s.dc_sum / s.dc_count;
    if (mean > dc_limit || mean < -dc_limit)
        dsp_printf(
            "dspdc: source %d mean %.0f over %u samples (format %d, %s, rate %.3f, buffer %08x len %u, coef %d "
            "%d)\n",
            index, mean, s.dc_count, s.format, s.channels == 2 ? "stereo" : "mono", s.rate, s.current.address,
            s.current.length, s.adpcm_coefs[0], s.adpcm_coefs[1]);
    s.dc_sum = 0;
    s.dc_count = 0;
}

void play(int index, const DspFrame& frame) {
    DspSource& s = dsp_sources[index];
    DspSourceSide& side = dsp_source_sides[index];
    const ServiceSwitches& sw = services_switches();
    if (s.rate == 0) s.rate = 1.0f;

    if (!s.playing) {
        const bool played_before = !entry_empty(s.current);
        if (!dsp_dequeue(index, false)) {
            if (s.dry_frames >= stop_after_dry) {
                stop(index);
            } else {
                s.dry_frames++;
                if (played_before) side.dry_debt += f64(s.rate) * dsp_frame_samples;
            }
            return;
        }
        const int dry = s.dry_frames;
        s.dry_frames = 0;
        if (side.dry_debt > 0 && !sw.dsp_dry_wait) {
            if (S.dry_lines < dry_lines) {
                S.dry_lines++;
                dsp_printf(
                    "dsp: source %d ran dry for %d frames (the game fed it late): it went on as far, as the "
                    "3DS's DSP does%s\n",
                    index, dry, S.dry_lines == dry_lines ? " (no more of these)" : "");
            }
            catch_up(index);
        }
        side.dry_debt = 0;
    }

    // The frame's samples (left, right) as the position runs through the
    // buffers, then through the filters, then into the buses.
    i32 values[dsp_frame_samples][2];
    int played = 0;
    for (; played < dsp_frame_samples; played++) {
        bool ran_out = false;
        for (int changes = 0; s.position >= f64(S.current[index].length) && changes < changes_a_sample; changes++) {
            s.playing = 0;
            if (!dsp_dequeue(index, true)) {
                ran_out = true;
                break;
            }
        }
        if (ran_out) {
            side.dry_debt += f64(dsp_frame_samples - played) * s.rate;
            break;
        }
        step_samples(index);
        const f64 fraction = s.position - std::floor(s.position);
        // It lies between two i32 values, so it is one itself.
        for (int c = 0; c < 2; c++)
            values[played][c] = i32(f64(s.previous[c]) + (f64(s.sample[c]) - f64(s.previous[c])) * fraction);
        s.position += s.rate;
    }

    DspFilter& filter = dsp_filters[index];
    if (!sw.dsp_nofilter && (filter.simple_on || filter.biquad_on)) filter_block(&filter, values, played);
    if (sw.dsp_dc) {
        for (int n = 0; n < played; n++) s.dc_sum += values[n][0];
        s.dc_count += u32(played);
    }

    for (int b = 0; b < dsp_bus_count; b++) {
        const bool changed = s.gain_changed[b] != 0;
        // A gain of 0 that stays adds nothing.
        if (!changed && s.gain[b][0] == 0 && s.gain[b][1] == 0 && s.gain[b][2] == 0 && s.gain[b][3] == 0) continue;
        // From the gain at the frame's start; one that changed this frame
        // ramps to its new value at the frame's last sample.
        f64 at[4], change[4];
        for (int c = 0; c < 4; c++) {
            at[c] = changed ? s.gain_origin[b][c] : s.gain[b][c];
            change[c] = changed ? f64(s.gain[b][c]) - f64(s.gain_origin[b][c]) : 0;
        }
        i32(*bus)[dsp_channels] = frame.buses[b];
        for (int n = 0; n < played; n++) {
            const f64 ramp = n / ramp_last;
            const f64 left = values[n][0], right = values[n][1];
            // 32-bit accumulators: a sum past their range wraps.
            i32* acc = bus[n];
            acc[0] = i32(u32(acc[0]) + u32(trunc_i32((at[0] + change[0] * ramp) * left)));
            acc[1] = i32(u32(acc[1]) + u32(trunc_i32((at[1] + change[1] * ramp) * right)));
            acc[2] = i32(u32(acc[2]) + u32(trunc_i32((at[2] + change[2] * ramp) * left)));
            acc[3] = i32(u32(acc[3]) + u32(trunc_i32((at[3] + change[3] * ramp) * right)));
        }
    }

    finish_gains(s);
    // The status names the buffer the next frame plays.
    if (s.playing && s.position >= f64(S.current[index].length) && !dsp_dequeue(index, true)) s.playing = 0;
    if (sw.dsp_dc) note_dc(index);
}

// ---- Status

void write_status(int index, const DspFrame& frame) {
    DspSource& s = dsp_sources[index];
    DspSourceSide& side = dsp_source_sides[index];
    const bool once = services_switches().dsp_update_once;
    if (s.id_dirty && !once) {
        // The game sees the flag in every frame it reads until it has moved
        // two frames on from the first that told it.
        if (side.status_visible) {
            if (u16(frame.read_counter - side.visible_at) > 1) {
                s.id_dirty = 0;
                side.status_visible = 0;
            }
        } else if (frame.raises_interrupt) {
            side.status_visible = 1;
            side.visible_at = frame.read_counter;
        }
    }
    u8* out = guest_mem_range(frame.write_region + dsp_status_offset + u32(index) * dsp_status_bytes, dsp_status_bytes);
    if (out) {
        const f64 whole = std::floor(s.position);
        const u32 position = whole >= 4294967295.0 ? 0xFFFFFFFFu : u32(whole);
        out[status_enabled] = s.enabled != 0;
        out[status_id_dirty] = s.id_dirty != 0;
        put16(out + status_sync, s.sync_count);
        put32(out + status_position, dsp_word_order(position));
        put16(out + status_current_id, s.current_id);
        put16(out + status_last_id, s.last_id);
    }
    if (once && s.id_dirty && frame.raises_interrupt) s.id_dirty = 0;
}

void trace_state(int index, const DspFrame& frame) {
    const DspSource& s = dsp_sources[index];
    Traced& t = S.traced[index];
    const Traced now{s.enabled, s.current_id, s.last_id, s.sync_count, s.queued};
    if (now.enabled == t.enabled && now.current_id == t.current_id && now.last_id == t.last_id && now.sync == t.sync &&
        now.queued == t.queued)
        return;
    t = now;
    dsp_printf("dsp: frame %u src %d enabled=%d cur_id=%u last_id=%u queue=%d sync=%u rate=%.3f cur_len=%u pos=%.0f\n",
               frame.frame, index, s.enabled, s.current_id, s.last_id, s.queued, s.sync_count, s.rate, s.current.length,
               s.position);
}

// VXN_DSP_LAG: whether the source stands still this frame.
bool lagging(int index, const DspFrame& frame) {
    const ServiceSwitches& sw = services_switches();
    if (!sw.dsp_lag || index != sw.dsp_lag_source) return false;
    Lag& lag = S.lag;
    if (!lag.started) {
        if (services_host().seconds_since(0) < sw.dsp_lag_seconds) return false;
        lag.started = true;
        lag.left = sw.dsp_lag_frames;
        dsp_printf("dsp: VXN_DSP_LAG: source %d stands still from frame %u\n", index, frame.frame);
    }
    if (lag.left == 0) return false;
    lag.left--;
    return true;
}

}  // namespace

u32 dsp_guest_address(u32 physical) {
    for (const PhysicalWindow& w : windows)
        if (physical >= w.start && physical < w.end) return physical - w.start + w.guest;
    return 0;
}

void dsp_adpcm_decode(const u8 frame[dsp_adpcm_frame_bytes], const i16 coefs[16], i32 history[2],
                      i16 out[dsp_adpcm_frame_samples]) {
    const int scale = frame[0] & 0xF;
    const int pair = frame[0] >> 4 & 7;
    const i64 c1 = coefs[2 * pair], c2 = coefs[2 * pair + 1];
    i64 yn1 = history[0], yn2 = history[1];
    for (int i = 0; i < dsp_adpcm_frame_samples; i++) {
        const u8 byte = frame[1 + i / 2];
        const int nibble = i % 2 == 0 ? byte >> 4 : byte & 0xF;
        const i64 signed_nibble = nibble >= 8 ? nibble - 16 : nibble;
        const i64 sample = clamp16((signed_nibble * (i64(1) << scale) * 2048 + c1 * yn1 + c2 * yn2 + 1024) >> 11);
        yn2 = yn1;
        yn1 = sample;
        out[i] = i16(sample);
    }
    history[0] = i32(yn1);
    history[1] = i32(yn2);
}

i32 dsp_filter_run(DspFilter* f, int c, i32 x) {
    if (f->simple_on) x = simple_step(*f, &f->simple_last[c], x);
    if (f->biquad_on) x = biquad_step(*f, &f->biquad_x[2 * c], &f->biquad_y[2 * c], x);
    return x;
}

void dsp_fetch_sample(int index, i32 at, i32 out[2]) {
    fetch(index, at, out);
}

bool dsp_dequeue(int index, bool keep_previous) {
    DspSource& s = dsp_sources[index];
    if (s.queued <= 0) return false;
    const DspBufferEntry e = s.queue[0];
    s.queued--;
    std::memmove(&s.queue[0], &s.queue[1], sizeof(DspBufferEntry) * size_t(s.queued));
    s.queue[s.queued] = DspBufferEntry{};
    s.current = e;
    s.playing = 1;
    s.current_id = e.id;
    s.last_id = 0;
    if (e.restart) {
        s.position = 0;
    } else {
        s.position = e.start;
        if (e.from_slot) {
            s.id_dirty = 1;
            dsp_source_sides[index].status_visible = 0;
        }
    }
    if (e.looping) {
        DspBufferEntry again = e;
        again.restart = 1;
        queue_buffer(index, again);
    }
    if (e.adpcm_dirty) {
        s.adpcm_history[0] = e.history[0];
        s.adpcm_history[1] = e.history[1];
    }
    std::memcpy(s.adpcm_start_history, s.adpcm_history, sizeof s.adpcm_history);
    s.adpcm_held = -1;
    s.adpcm_next = 0;
    refresh(index);

    const i32 old[2] = {s.sample[0], s.sample[1]};
    const f64 whole = std::floor(s.position);
    s.sample_index = whole >= f64(e.length) ? i32(e.length) : i32(whole);
    dsp_fetch_sample(index, s.sample_index, s.sample);
    s.previous[0] = keep_previous ? old[0] : s.sample[0];
    s.previous[1] = keep_previous ? old[1] : s.sample[1];
    return true;
}

void dsp_source_frame(int index, const DspFrame& frame) {
    DspSource& s = dsp_sources[index];
    if (!lagging(index, frame)) {
        u8* cfg = guest_mem_range(frame.read_region + dsp_source_config_offset + u32(index) * dsp_source_config_bytes,
                                  dsp_source_config_bytes);
        if (cfg) take_changes(index, cfg, frame);
        refresh(index);
        if (s.enabled) {
            play(index, frame);
        } else {
            finish_gains(s);
        }
    }
    write_status(index, frame);
    if (services_switches().dsp_trace) trace_state(index, frame);
}

namespace {

bool finite_all(const f32* values, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!std::isfinite(values[i])) return false;
    return true;
}

bool entry_sound(const DspBufferEntry& e) {
    return e.format <= dsp_format_limit && e.channels <= dsp_channels_limit && present(e.length);
}

}  // namespace

bool dsp_source_sound(const DspSource& s) {
    if (s.format > dsp_format_limit || s.channels > dsp_channels_limit) return false;
    if (s.queued < 0 || s.queued > dsp_queue_limit) return false;
    for (int i = 0; i < s.queued; i++)
        if (!entry_sound(s.queue[i])) return false;
    if (!entry_sound(s.current)) return false;
    if (!std::isfinite(s.position) || s.position < 0) return false;
    if (!std::isfinite(s.rate) || s.rate < 0) return false;
    // The held ADPCM frame is one of the current buffer's frames, and the
    // next one to decode follows it at most.
    if (s.sample_index < -1) return false;
    const i64 frames = (i64(s.current.length) + dsp_adpcm_frame_samples - 1) / dsp_adpcm_frame_samples;
    if (s.adpcm_held < -1 || s.adpcm_held >= std::max<i64>(frames, 1)) return false;
    if (s.adpcm_next < 0 || s.adpcm_next > s.adpcm_held + 1) return false;
    return finite_all(&s.gain[0][0], sizeof s.gain / sizeof(f32)) &&
           finite_all(&s.gain_origin[0][0], sizeof s.gain_origin / sizeof(f32)) && std::isfinite(s.dc_sum);
}

void dsp_sources_reset_for_test() {
    S.~Sources();
    new (&S) Sources();
}
#include <new>
