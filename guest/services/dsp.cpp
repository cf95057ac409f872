// The dsp::DSP service, the DSP thread with its frame (the region choice,
// the configuration's dirty bits, the auxiliary buses, the final mix and the
// game's interrupt), the DSP section of the quick save and the hang line.
#include "guest/services/dsp.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>

#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel_diag.h"
#include "guest/kernel/kernel_objects.h"
#include "guest/kernel/kernel_threads.h"
#include "guest/services/dsp_internal.h"
#include "guest/services/service.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "state/state_buffer.h"

DspSource dsp_sources[dsp_source_count];
DspFilter dsp_filters[dsp_source_count];
DspSourceSide dsp_source_sides[dsp_source_count];

namespace {

// dsp::DSP's commands (the id in the header's high half).
enum : u32 {
    cmd_recv_data = 0x01,
    cmd_recv_data_is_ready = 0x02,
    cmd_send_data = 0x03,
    cmd_send_data_is_empty = 0x04,
    cmd_set_semaphore = 0x07,
    cmd_convert_process_address = 0x0C,
    cmd_write_process_pipe = 0x0D,
    cmd_read_pipe = 0x0E,
    cmd_get_pipe_readable_size = 0x0F,
    cmd_read_pipe_if_possible = 0x10,
    cmd_load_component = 0x11,
    cmd_unload_component = 0x12,
    cmd_flush_data_cache = 0x13,
    cmd_invalidate_data_cache = 0x14,
    cmd_register_interrupt_events = 0x15,
    cmd_get_semaphore_event_handle = 0x16,
    cmd_set_semaphore_mask = 0x17,
    cmd_get_headphone_status = 0x1F,
    cmd_get_is_dsp_occupied = 0x21,
};

constexpr u32 audio_pipe = 2;  // the channel of the audio pipe and of its interrupt
constexpr u32 pipe_interrupt = 2;
constexpr int pipe_channels = 4;
constexpr u32 pipe_bytes = 64;
constexpr int read_destination_word = 65;  // the first static buffer's address (TLS + 0x184)
constexpr int trace_every = 500;           // frames between the ring's trace lines
constexpr f64 behind_limit_ns = 0.25e9;    // a deadline further behind moves to now
constexpr f64 on_time_ns = 1e6;            // a frame's wake this late after its deadline is not on time
constexpr int refused_buffer_lines = 32;

// The structures of the firmware, as DSP word addresses, that the pipe hands
// the game once it runs: the first word counts the addresses after it.
constexpr u16 pipe_table[16] = {0x000F, 0xBFFF, 0x9E92, 0x8680, 0xA792, 0x9430, 0x8400, 0x8540,
                                0x9492, 0x8710, 0x8410, 0xA912, 0xAA12, 0xAAD2, 0xAC52, 0xAC5C};
static_assert(pipe_table[0] == std::size(pipe_table) - 1, "the count of addresses");
static_assert(sizeof pipe_table <= pipe_bytes, "the table fits the pipe");
static_assert(u32(pipe_table[1] - 0x8000) * 2 == dsp_frame_counter_offset &&
                  u32(pipe_table[2] - 0x8000) * 2 == dsp_source_config_offset &&
                  u32(pipe_table[3] - 0x8000) * 2 == dsp_status_offset &&
                  u32(pipe_table[4] - 0x8000) * 2 == dsp_adpcm_coef_offset &&
                  u32(pipe_table[5] - 0x8000) * 2 == dsp_config_offset &&
                  u32(pipe_table[8] - 0x8000) * 2 == dsp_intermediate_offset,
              "the emulated structures lie where the table says");

// The pace the pipe kept while it ran, for the trace when it stops: every
// frame's time, fitted to a line, so that one late wake-up at either end
// of the run does not swing the figure.
struct PipePace {
    f64 first = 0;  // seconds of the first frame
    f64 last = 0;
    u32 frames = 0;
    // The fitted pace, of the frames that came on their schedule: k the
    // frame's number in the run, t when the thread woke for it. A frame the
    // machine held back, and those run to catch up after it, would bend the
    // fit.
    u32 fitted = 0;
    f64 sum_k = 0, sum_t = 0, sum_kk = 0, sum_kt = 0;
};

struct DspState {
    std::mutex mutex;
    std::atomic<i32> running{0};
    u8 pipe[pipe_bytes] = {};
    u32 pipe_readable = 0;
    std::atomic<KernelObject*> events[pipe_channels] = {};
    std::atomic<KernelObject*> semaphore{nullptr};
    std::atomic<u32> frame{0};  // counts processed frames, saved and shown as a u16
    f32 volumes[3] = {};        // master, A, B
    i32 taken[dsp_aux_count] = {};
    u8 copies[dsp_aux_count][dsp_effect_copy_bytes] = {};  // delay, then reverb, as last received
    DspEffect effects[dsp_aux_count];
    i32 buses[dsp_bus_count][dsp_frame_samples][dsp_channels] = {};
    bool audio_started = false;  // the first running frame has opened the output
    PipePace pace;
    // When the DSP thread woke for the frame it runs now on its schedule
    // (monotonic seconds), or -1 for one it runs late, to catch up, or by
    // hand.
    f64 woke_on_time = -1;
    DspFrame last{};  // the last frame that ran
    // What the traces printed last.
    bool mixer_traced = false;
    f32 traced_volumes[3] = {};
    i32 traced_taken[2] = {};
    u16 traced_delay[2] = {};
    bool traced_reverb = false;
    bool effects_traced = false;
    u8 traced_config[dsp_config_bytes - 4] = {};
    // Buffers outside guest memory, each told once.
    u32 refused_address[dsp_source_count] = {};
    bool refused[dsp_source_count] = {};
    int refused_lines = 0;
};

// Never freed: the DSP thread runs until the process ends, past the static
// destructors of a normal exit.
DspState& D = *new DspState();

std::atomic<bool> g_thread_started{false};
std::atomic<bool> g_thread_running{false};  // the DSP's own thread, not frames by hand

void put_u32(StateBuffer* out, u32 v) {
    state_buf_append(out, &v, 4);
}
u32 take_u32(StateReader* in) {
    u32 v = 0;
    state_read(in, &v, 4);
    return v;
}

bool event_signaled(const KernelObject* obj) {
    kernel_lock();
    const bool on = obj->signaled != 0;
    kernel_unlock();
    return on;
}

// ---- The frame

u16 counter_of(u32 region) {
    const u8* p = guest_mem_range(region + dsp_frame_counter_offset, 2);
    return p ? get16(p) : 0;
}

void trace_config(const u8* cfg, u32 dirty) {
    const u16 delay[2] = {get16(cfg + dsp_config_delay + 2), get16(cfg + dsp_config_delay + dsp_delay_bytes + 2)};
    // Each bus's reverb words from +2 on (its +0 word is not part of it).
    bool reverb = false;
    for (u32 bus = 0; bus < dsp_aux_count; bus++)
        for (u32 i = 2; i < dsp_reverb_bytes; i += 2)
            reverb = reverb || get16(cfg + dsp_config_reverb + bus * dsp_reverb_bytes + i) != 0;
    const bool changed = !D.mixer_traced || std::memcmp(D.traced_volumes, D.volumes, sizeof D.volumes) != 0 ||
                         std::memcmp(D.traced_taken, D.taken, sizeof D.taken) != 0 ||
                         std::memcmp(D.traced_delay, delay, sizeof delay) != 0 || D.traced_reverb != reverb;
    const u16 frame = u16(D.frame.load(std::memory_order_relaxed));
    if (changed) {
        D.mixer_traced = true;
        std::memcpy(D.traced_volumes, D.volumes, sizeof D.volumes);
        std::memcpy(D.traced_taken, D.taken, sizeof D.taken);
        std::memcpy(D.traced_delay, delay, sizeof delay);
        D.traced_reverb = reverb;
        dsp_printf("dsp: frame %u mixer: volumes %.3f %.3f %.3f aux bus %d %d delay enable %u %u reverb %s\n", frame,
                   D.volumes[0], D.volumes[1], D.volumes[2], D.taken[0], D.taken[1], delay[0], delay[1],
                   reverb ? "configured" : "off");
    }
    if (D.effects_traced && std::memcmp(D.traced_config, cfg + 4, sizeof D.traced_config) == 0) return;
    D.effects_traced = true;
    std::memcpy(D.traced_config, cfg + 4, sizeof D.traced_config);
    // The groups: volumes and the words after them, the taken flags, each
    // bus's delay, each bus's reverb.
    static constexpr u32 group_ends[] = {dsp_config_aux_taken,
                                         dsp_config_delay,
                                         dsp_config_delay + dsp_delay_bytes,
                                         dsp_config_reverb,
                                         dsp_config_reverb + dsp_reverb_bytes,
                                         dsp_config_bytes};
    char line[640];
    int n = std::snprintf(line, sizeof line, "dsp: frame %u effects, new %08x:", frame, dirty);
    u32 at = 4;
    for (u32 g = 0; g < std::size(group_ends); g++) {
        if (g) n += std::snprintf(line + n, sizeof line - size_t(n), " |");
        for (; at < group_ends[g]; at += 4)
            n += std::snprintf(line + n, sizeof line - size_t(n), " %08x", get32(cfg + at));
    }
    dsp_printf("%s\n", line);
}

// The configuration's dirty bits, from the read region.
void take_config(u32 region) {
    u8* cfg = guest_mem_range(region + dsp_config_offset, dsp_config_bytes);
    if (!cfg) return;
    const u32 dirty = get32(cfg);
    if (!dirty) return;
    auto bit = [dirty](u32 b) { return (dirty >> b & 1) != 0; };
    if (bit(dsp_dirty_master_volume)) D.volumes[0] = getf(cfg + dsp_config_master_volume);
    if (bit(dsp_dirty_aux_a_volume)) D.volumes[1] = getf(cfg + dsp_config_aux_volume);
    if (bit(dsp_dirty_aux_b_volume)) D.volumes[2] = getf(cfg + dsp_config_aux_volume + 4);
    for (int bus = 0; bus < dsp_aux_count; bus++) {
        if (bit(dsp_dirty_aux_a_taken + bus)) D.taken[bus] = get16(cfg + dsp_config_aux_taken + 2 * bus) != 0;
        if (bit(dsp_dirty_delay_a + bus)) {
            std::memcpy(D.copies[bus], cfg + dsp_config_delay + bus * dsp_delay_bytes, dsp_delay_bytes);
            dsp_delay_setup(&D.effects[bus], D.copies[bus]);
        }
        if (bit(dsp_dirty_reverb_a + bus)) {
            std::memcpy(D.copies[bus] + dsp_delay_bytes, cfg + dsp_config_reverb + bus * dsp_reverb_bytes,
                        dsp_reverb_bytes);
            dsp_effect_setup(&D.effects[bus], D.copies[bus] + dsp_delay_bytes);
        }
    }
    if (services_switches().dsp_trace) trace_config(cfg, dirty);
    put32(cfg, 0);
}

// A bus the game takes: what the sources mixed into it goes to the write
// region, and what the game made of it comes back from the read region.
void exchange_taken_bus(int bus, u32 read_region, u32 write_region) {
    const u32 offset = dsp_intermediate_offset + u32(bus) * dsp_intermediate_bus_bytes;
    u8* out = guest_mem_range(write_region + offset, dsp_intermediate_bus_bytes);
    const u8* in = guest_mem_range(read_region + offset, dsp_intermediate_bus_bytes);
    if (!out || !in) return;
    i32(*samples)[dsp_channels] = D.buses[1 + bus];
    for (int c = 0; c < dsp_channels; c++)
        for (int n = 0; n < dsp_frame_samples; n++)
            put32(out + c * dsp_intermediate_plane_bytes + n * 4, u32(samples[n][c]));
    for (int c = 0; c < dsp_channels; c++)
        for (int n = 0; n < dsp_frame_samples; n++)
            samples[n][c] = i32(get32(in + c * dsp_intermediate_plane_bytes + n * 4));
}

void note_pace(f64 now) {
    PipePace& p = D.pace;
    if (p.frames == 0) p.first = now;
    if (D.woke_on_time >= 0) {
        const f64 k = p.frames, t = D.woke_on_time - p.first;
        p.sum_k += k;
        p.sum_t += t;
        p.sum_kk += k * k;
        p.sum_kt += k * t;
        p.fitted++;
    }
    p.last = now;
    p.frames++;
}

// With VXN_DSP_TRACE, as the pipe stops: how many frames it ran and at what
// pace.
void trace_pace() {
    const PipePace& p = D.pace;
    if (p.frames >= 2) {
        const f64 n = p.fitted;
        const f64 spread = n * p.sum_kk - p.sum_k * p.sum_k;
        const f64 period = spread > 0 ? (n * p.sum_kt - p.sum_k * p.sum_t) / spread : 0;
        dsp_printf("dsp: frame %u: the pipe ran %u frames in %.3f s, %.3f frames a second\n",
                   u16(D.frame.load(std::memory_order_relaxed)), p.frames, p.last - p.first,
                   period > 0 ? 1.0 / period : 0.0);
    }
    D.pace = PipePace{};
}

void run_frame_locked() {
    const ServiceSwitches& sw = services_switches();
    KernelObject* irq = D.events[audio_pipe].load(std::memory_order_relaxed);
    // A frame whose interrupt the game has not taken yet raises none, so
    // that a slow game sees one interrupt, not a backlog.
    const bool raise = sw.dsp_nopace || !irq || !event_signaled(irq);
    if (!D.running.load(std::memory_order_relaxed)) return;

    const int read = dsp_read_region(counter_of(dsp_region_address[0]), counter_of(dsp_region_address[1]));
    const u32 read_region = dsp_region_address[read], write_region = dsp_region_address[1 - read];
    take_config(read_region);
    if (!D.audio_started) {
        D.audio_started = true;
        dsp_audio_first_frame();
    }

    std::memset(D.buses, 0, sizeof D.buses);
    const DspFrame sources{read_region, write_region, counter_of(read_region),
                           raise,       D.buses,      u16(D.frame.load(std::memory_order_relaxed))};
    D.last = sources;
    if (!sw.dsp_nosrc)
        for (int i = 0; i < dsp_source_count; i++) dsp_source_frame(i, sources);
    for (int bus = 0; bus < dsp_aux_count; bus++)
        if (D.taken[bus]) exchange_taken_bus(bus, read_region, write_region);
    if (!sw.dsp_nofx)
        for (int bus = 0; bus < dsp_aux_count; bus++)
            if (!D.taken[bus]) dsp_effect_run(&D.effects[bus], D.buses[1 + bus]);
    i16 out[dsp_frame_samples * 2];
    dsp_mix_out(D.buses, D.volumes, !sw.dsp_nofx, out);
    dsp_audio_push(out);

    // The cadence counts the DSP's own 16-bit frame counter, wrap and all.
    const u16 frame = u16(D.frame.fetch_add(1, std::memory_order_relaxed) + 1);
    const f64 now = plat::monotonic_seconds();
    if (sw.dsp_trace) {
        note_pace(now);
        if (frame % trace_every == 0) {
            const DspAudioCounts a = dsp_audio_counts();
            dsp_printf("dsp: t=%.2f frame %u, ring fill %u, consumed %u\n", now, unsigned(frame), a.fill, a.consumed);
        }
    }
    if (raise && irq) kernel_signal_event(irq);
}

void dsp_thread(void*) {
    DspPacer pacer{};
    const f64 base = dsp_base_period_ns(services_switches().dsp_hz);
    for (;;) {
        const f64 until = dsp_pace_step(&pacer, base * dsp_audio_pace(), f64(plat::monotonic_ns()));
        if (until > 0) {
            const f64 now = f64(plat::monotonic_ns());
            if (until > now && !plat::timer_sleep_ns(u64(until - now))) plat::sleep_ms(u32((until - now) / 1e6) + 1);
        }
        {
            std::lock_guard<std::mutex> lock(D.mutex);
            // On its schedule: woken for its deadline, within a millisecond.
            const f64 woke = f64(plat::monotonic_ns());
            D.woke_on_time = until > 0 && woke - until < on_time_ns ? woke / 1e9 : -1;
            run_frame_locked();
            D.woke_on_time = -1;
        }
        dsp_audio_after_frame(plat::monotonic_seconds());
    }
}

void start_thread_once() {
    if (g_thread_started.exchange(true)) return;
    if (plat::thread_start_detached(dsp_thread, nullptr, "dsp"))
        g_thread_running.store(true);
    else
        dsp_printf("dsp: the DSP thread could not be started, so the game hears nothing\n");
}

// ---- The commands

// WriteProcessPipe(u32 channel, u32 size, ..., u8* buffer): on the audio
// pipe, the first byte is the state the game puts the DSP in.
void write_process_pipe(u32 channel, u32 size, u32 buffer) {
    if (channel == audio_pipe && size > 0) {
        const u8* p = guest_mem_range(buffer, 1);
        const u32 state = p ? *p : 0;
        kernel_trace("dsp: audio pipe state change %u", state);
        if (state == 0 || state == 2) {
            D.running.store(1, std::memory_order_relaxed);
            std::memcpy(D.pipe, pipe_table, sizeof pipe_table);
            D.pipe_readable = sizeof pipe_table;
        } else {
            if (D.running.load(std::memory_order_relaxed) && services_switches().dsp_trace) trace_pace();
            D.running.store(0, std::memory_order_relaxed);
        }
    }
    if (KernelObject* event = D.events[audio_pipe].load(std::memory_order_relaxed)) kernel_signal_event(event);
}

// ReadPipe / ReadPipeIfPossible(u32 channel, u32 peer, u32 size) into the
// thread's first static buffer: the bytes copied (and taken from the pipe).
u32 read_pipe(u32 channel, u32 size, u32 destination) {
    if (channel != audio_pipe) return 0;
    const u32 n = std::min(D.pipe_readable, size & 0xFFFF);
    if (n == 0) return 0;
    u8* out = guest_mem_range(destination, n);
    if (!out) {
        dsp_printf("dsp: the pipe's destination %08x (%u bytes) lies outside guest memory, so nothing was read\n",
                   destination, n);
        return 0;
    }
    std::memcpy(out, D.pipe, n);
    std::memmove(D.pipe, D.pipe + n, D.pipe_readable - n);
    D.pipe_readable -= n;
    return n;
}

// RegisterInterruptEvents(u32 interrupt, u32 channel, ..., Handle event)
void register_interrupt_events(u32 interrupt, u32 channel, u32 handle) {
    kernel_trace("dsp: RegisterInterruptEvents irq=%u ch=%u event=%x", interrupt, channel, handle);
    if (interrupt == pipe_interrupt && channel < pipe_channels)
        D.events[channel].store(kernel_handle_object(handle), std::memory_order_relaxed);
}

// GetSemaphoreEventHandle() -> Handle: a new handle to the one event.
u32 get_semaphore_event_handle() {
    KernelObject* event = D.semaphore.load(std::memory_order_relaxed);
    if (!event) {
        event = kernel_event_new(kernel_reset_one_shot);
        D.semaphore.store(event, std::memory_order_relaxed);
    } else {
        kernel_lock();
        event->refs++;
        kernel_unlock();
    }
    return kernel_handle_insert(event);
}

// ---- The save state

// The event an object number names: none for 0; false for a number that
// names nothing or something that is not an event.
bool event_of(u32 number, KernelObject** out) {
    *out = nullptr;
    if (number == 0) return true;
    KernelObject* obj = kernel_state_object(number);
    if (!obj || obj->kind != kernel_kind_event) return false;
    *out = obj;
    return true;
}

struct LoadedDsp {
    u32 events[pipe_channels];
    u32 semaphore;
    u32 running;
    u8 pipe[pipe_bytes];
    u32 pipe_readable;
    u32 frame;
    DspSource sources[dsp_source_count];
    f32 volumes[3];
    i32 taken[dsp_aux_count];
    DspFilter filters[dsp_source_count];
    u8 copies[dsp_aux_count][dsp_effect_copy_bytes];
};

constexpr u64 later_items_bytes = sizeof LoadedDsp::filters + sizeof LoadedDsp::copies;
static_assert(later_items_bytes == 1488, "the filters and the effect copies, which older states lack");
static_assert(4 * pipe_channels + 4 + 4 + pipe_bytes + 4 + 4 + sizeof LoadedDsp::sources + sizeof LoadedDsp::volumes +
                      sizeof LoadedDsp::taken + later_items_bytes ==
                  dsp_state_bytes,
              "the section's items");

// Reads the section whole into a record; an older state's lacks the
// filters (off) and the effect copies (kept as they are). False when it
// ends early or holds bytes beyond its items.
bool read_dsp(StateReader* in, LoadedDsp* L) {
    for (u32& e : L->events) e = take_u32(in);
    L->semaphore = take_u32(in);
    L->running = take_u32(in);
    state_read(in, L->pipe, sizeof L->pipe);
    L->pipe_readable = take_u32(in);
    L->frame = take_u32(in);
    state_read(in, L->sources, sizeof L->sources);
    state_read(in, L->volumes, sizeof L->volumes);
    for (i32& t : L->taken) t = i32(take_u32(in));
    const bool later_items = !in->damaged && in->size - in->position >= later_items_bytes;
    if (later_items) {
        state_read(in, L->filters, sizeof L->filters);
        state_read(in, L->copies, sizeof L->copies);
    } else {
        std::memset(L->filters, 0, sizeof L->filters);
        std::memcpy(L->copies, D.copies, sizeof D.copies);
    }
    for (const DspSource& src : L->sources)
        if (!dsp_source_sound(src)) return false;
    return state_read_whole(*in);
}

}  // namespace

int dsp_state_check(const StateReader& body, const StateObjects& objects) {
    StateReader in = body;
    auto L = std::make_unique<LoadedDsp>();
    bool sound = read_dsp(&in, L.get()) && state_object_is(objects, L->semaphore, kernel_kind_event);
    for (u32 e : L->events) sound = sound && state_object_is(objects, e, kernel_kind_event);
    return sound ? 0 : -1;
}

void dsp_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

int dsp_read_region(u16 c0, u16 c1) {
    // The counters wrap: 0xFFFF is older than 0 but newer than 0xFFFE.
    if (c0 == 0xFFFF && c1 != 0xFFFE) return 1;
    if (c1 == 0xFFFF && c0 != 0xFFFE) return 0;
    return c0 > c1 ? 0 : 1;
}

f64 dsp_base_period_ns(f64 hz) {
    return hz > 0 ? 1e9 / hz : 1e9 * dsp_frame_samples / dsp_sample_rate;
}

f64 dsp_pace_step(DspPacer* pacer, f64 period_ns, f64 now_ns) {
    if (pacer->deadline_ns == 0) pacer->deadline_ns = now_ns;
    pacer->deadline_ns += period_ns;
    if (pacer->deadline_ns > now_ns) return pacer->deadline_ns;
    // Far behind (the machine stalled): no burst of frames to catch up.
    if (now_ns - pacer->deadline_ns > behind_limit_ns) pacer->deadline_ns = now_ns;
    return 0;
}

void dsp_frames_by_hand() {
    g_thread_started.store(true);
}

bool dsp_reset_for_test() {
    if (g_thread_running.load()) {
        dsp_printf("dsp: the DSP thread runs, so the DSP is not started over\n");
        return false;
    }
    D.~DspState();
    new (&D) DspState();
    for (int i = 0; i < dsp_source_count; i++) {
        dsp_sources[i] = DspSource{};
        dsp_filters[i] = DspFilter{};
        dsp_source_sides[i] = DspSourceSide{};
    }
    g_thread_started.store(false);
    dsp_audio_reset_for_test();
    dsp_sources_reset_for_test();
    return true;
}

void dsp_run_frame() {
    std::lock_guard<std::mutex> lock(D.mutex);
    run_frame_locked();
}

DspStatus dsp_status() {
    std::lock_guard<std::mutex> lock(D.mutex);
    DspStatus s{};
    s.running = D.running.load(std::memory_order_relaxed);
    s.frame = u16(D.frame.load(std::memory_order_relaxed));
    for (int c = 0; c < pipe_channels; c++) s.events[c] = D.events[c].load(std::memory_order_relaxed);
    s.semaphore = D.semaphore.load(std::memory_order_relaxed);
    std::memcpy(s.volumes, D.volumes, sizeof s.volumes);
    std::memcpy(s.taken, D.taken, sizeof s.taken);
    std::memcpy(s.pipe, D.pipe, sizeof s.pipe);
    s.pipe_readable = D.pipe_readable;
    s.read_region = D.last.read_region;
    s.write_region = D.last.write_region;
    s.read_counter = D.last.read_counter;
    s.raised = D.last.raises_interrupt;
    return s;
}

const u8* dsp_buffer_bytes(int source, u32 address, u64 bytes) {
    u8* p = guest_mem_range(address, bytes);
    if (p || source < 0 || source >= dsp_source_count) return p;
    if (D.refused[source] && D.refused_address[source] == address) return nullptr;
    D.refused[source] = true;
    D.refused_address[source] = address;
    if (D.refused_lines < refused_buffer_lines) {
        D.refused_lines++;
        dsp_printf("dsp: source %d's buffer at %08x (%llu bytes) lies outside guest memory, so it plays as silence%s\n",
                   source, address, static_cast<unsigned long long>(bytes),
                   D.refused_lines == refused_buffer_lines ? " (no more of these)" : "");
    }
    return nullptr;
}

void dsp_handler(GuestThread*, u32* cmd, KernelObject*) {
    start_thread_once();
    std::lock_guard<std::mutex> lock(D.mutex);
    const u32 id = cmd[0] >> 16;
    switch (id) {
    case cmd_recv_data:
    case cmd_recv_data_is_ready:
    case cmd_send_data_is_empty: ipc_reply(cmd, id, kernel_result_ok, {1}); break;
    case cmd_convert_process_address: ipc_reply(cmd, id, kernel_result_ok, {cmd[1] * 2 + dsp_dram_base}); break;
    case cmd_write_process_pipe:
        write_process_pipe(cmd[1], cmd[2], cmd[4]);
        ipc_reply(cmd, id, kernel_result_ok);
        break;
    case cmd_read_pipe:
    case cmd_read_pipe_if_possible: {
        const u32 destination = cmd[read_destination_word];
        const u32 n = read_pipe(cmd[1], cmd[3], destination);
        ipc_reply(cmd, id, kernel_result_ok, {n}, {n << 14 | 2, destination});
        break;
    }
    case cmd_get_pipe_readable_size:
    case cmd_get_headphone_status: ipc_reply(cmd, id, kernel_result_ok, {0}); break;
    case cmd_load_component:
        // The firmware is taken as loaded; word 4 (the buffer) stays as the game sent it.
        cmd[0] = ipc_header(id, 2, 2);
        cmd[1] = kernel_result_ok;
        cmd[2] = 1;
        cmd[3] = 0xA;
        break;
    case cmd_register_interrupt_events:
        register_interrupt_events(cmd[1], cmd[2], cmd[4]);
        ipc_reply(cmd, id, kernel_result_ok);
        break;
    case cmd_get_semaphore_event_handle:
        ipc_reply(cmd, id, kernel_result_ok, {}, {0, get_semaphore_event_handle()});
        break;
    case cmd_send_data:
    case cmd_set_semaphore:
    case cmd_unload_component:
    case cmd_flush_data_cache:
    case cmd_invalidate_data_cache:
    case cmd_set_semaphore_mask:
    case cmd_get_is_dsp_occupied: ipc_reply(cmd, id, kernel_result_ok); break;
    default:
        dsp_printf("svc: unhandled dsp::DSP command %08x (replying success)\n", cmd[0]);
        ipc_reply(cmd, id, kernel_result_ok);
    }
}

void dsp_lock(int take) {
    if (take)
        D.mutex.lock();
    else
        D.mutex.unlock();
}

void dsp_state_save(StateBuffer* out) {
    for (int c = 0; c < pipe_channels; c++)
        put_u32(out, kernel_state_object_index(D.events[c].load(std::memory_order_relaxed)));
    put_u32(out, kernel_state_object_index(D.semaphore.load(std::memory_order_relaxed)));
    put_u32(out, u32(D.running.load(std::memory_order_relaxed)));
    state_buf_append(out, D.pipe, sizeof D.pipe);
    put_u32(out, D.pipe_readable);
    put_u32(out, u16(D.frame.load(std::memory_order_relaxed)));
    state_buf_append(out, dsp_sources, sizeof dsp_sources);
    state_buf_append(out, D.volumes, sizeof D.volumes);
    for (i32 t : D.taken) put_u32(out, u32(t));
    state_buf_append(out, dsp_filters, sizeof dsp_filters);
    state_buf_append(out, D.copies, sizeof D.copies);
}

void dsp_state_load(StateReader* in) {
    auto L = std::make_unique<LoadedDsp>();
    KernelObject* events[pipe_channels];
    KernelObject* semaphore = nullptr;
    bool sound = read_dsp(in, L.get()) && event_of(L->semaphore, &semaphore);
    for (int c = 0; c < pipe_channels; c++) sound = event_of(L->events[c], &events[c]) && sound;
    if (!sound) {
        in->damaged = 1;
        dsp_printf("dsp: the save state's DSP section does not hold together, so the DSP keeps its own state\n");
        return;
    }

    for (int c = 0; c < pipe_channels; c++) D.events[c].store(events[c], std::memory_order_relaxed);
    D.semaphore.store(semaphore, std::memory_order_relaxed);
    if (D.running.load(std::memory_order_relaxed) && !L->running) D.pace = PipePace{};
    D.running.store(L->running ? 1 : 0, std::memory_order_relaxed);
    std::memcpy(D.pipe, L->pipe, sizeof D.pipe);
    D.pipe_readable = L->pipe_readable <= pipe_bytes ? L->pipe_readable : 0;
    D.frame.store(L->frame & 0xFFFF, std::memory_order_relaxed);
    std::memcpy(dsp_sources, L->sources, sizeof dsp_sources);
    std::memcpy(D.volumes, L->volumes, sizeof D.volumes);
    for (int bus = 0; bus < dsp_aux_count; bus++) D.taken[bus] = L->taken[bus] != 0;
    std::memcpy(dsp_filters, L->filters, sizeof dsp_filters);
    for (int bus = 0; bus < dsp_aux_count; bus++) {
        if (std::memcmp(D.copies[bus], L->copies[bus], dsp_effect_copy_bytes) == 0) continue;
        std::memcpy(D.copies[bus], L->copies[bus], dsp_effect_copy_bytes);
        dsp_delay_setup(&D.effects[bus], D.copies[bus]);
        dsp_effect_setup(&D.effects[bus], D.copies[bus] + dsp_delay_bytes);
    }
    for (DspEffect& e : D.effects) dsp_effect_clear(&e);
    std::memset(dsp_source_sides, 0, sizeof dsp_source_sides);
    dsp_audio_flush();
}

void dsp_hang_report() {
    auto shown = [](const KernelObject* obj) {
        if (!obj) return "-";
        const u32 on = __atomic_load_n(&obj->signaled, __ATOMIC_RELAXED);
        return on ? "signaled" : "clear";
    };
    char line[160];
    int n = std::snprintf(line, sizeof line, "hang: dsp running %d frame %u pipe irq events",
                          D.running.load(std::memory_order_relaxed), u16(D.frame.load(std::memory_order_relaxed)));
    for (int c = 0; c < pipe_channels; c++)
        n +=
            std::snprintf(line + n, sizeof line - size_t(n), " %s", shown(D.events[c].load(std::memory_order_relaxed)));
    dsp_printf("%s, semaphore event %s\n", line, shown(D.semaphore.load(std::memory_order_relaxed)));
}
