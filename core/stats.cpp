// The frame statistics and the hang check: the tick the frame loop runs
// every 2 s, the statistics block with its load line, the hang check and the
// timed test switches.
#include "core/stats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/activity.h"
#include "base/log.h"
#include "content/mods.h"
#include "content/texpack.h"
#include "core/frame.h"
#include "core/run.h"
#include "discord/discord.h"
#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/fi/fi.h"
#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gx.h"
#include "gpu/pica/pica_list.h"
#include "gpu/soft/sw_clip.h"
#include "gpu/soft/sw_raster.h"
#include "gpu/view/pica_cp.h"
#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel_diag.h"
#include "guest/services/dsp.h"
#include "platform/crash.h"
#include "platform/switches.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "render_gl/pica_gl.h"
#include "render_vk/pica_vk.h"
#include "state/quick/quick.h"
#include "video/video.h"

namespace {

constexpr f64 default_interval_s = 30;
// Ticks come about 2 s apart, so without slack a tick at 29.9 s would miss a 30 s interval and the
// block would wait until about 32 s.
constexpr f64 interval_slack_s = 0.5;  // a block is due this much before its interval
constexpr f64 dip_burst_gap_s = 9.5;   // after a burst of dip blocks, the next one
// A dip lasting several ticks gets a block at each of its first five, about 10 s of close detail,
// before the blocks thin out.
constexpr int dip_burst_blocks = 5;
constexpr f64 dip_rate = 0.9;              // of the game's rate: less is a dip
constexpr f64 short_rate = 0.95;           // of the game's rate: less names what it is short of
constexpr f64 short_share = 0.8;           // of a frame's time: that resource is what it is short of
constexpr f64 busy_threads = 0.85;         // of the threads: every one is busy
constexpr int hang_ticks = 3;              // unchanged ticks, 6 s
constexpr int game_vblanks_a_second = 60;  // the game's own rate at every display rate
constexpr u32 peek_default_words = 8;
// Caps the length of the one log line a peek makes: 512 words are 2 KB of guest memory.
constexpr u32 peek_word_limit = 512;
constexpr size_t hold_text_bytes = 200;
constexpr int quick_saves_limit = 1000;

// The per-frame classes' figures at the last block.
struct ClassSnapshot {
    u32 count = 0;
    f64 sums[gsp_frame_sum_count] = {};
};

// The GX work's time sums at the last block (ns): command lists, drawing,
// of it textures, submitting, hashing, write-backs, waits for the GPU.
constexpr int gx_sums = 7;

// The defaults here are what an unset or refused switch leaves in place. A moment of 0 is a real
// setting, due at the first tick, so only a negative value can mean off.
struct Switches {
    f64 interval = default_interval_s;
    // Seconds after the first tick, -1 when not set.
    f64 hang_at = -1;
    f64 quick_load_at = -1;
    f64 quick_save_at = -1;
    f64 quick_saves = 1;  // saves at that moment
    f64 test_crash = -1;
    bool peek = false;
    u32 peek_address = 0, peek_words = 0;
};

// Most counters the block reads elsewhere only grow, so the _at_print fields keep their values at
// the last block and the lines print differences. The _at_tick and last_tick fields do the same
// for the shorter window between two ticks. These are plain fields without a lock, so the
// functions that touch them must not run at the same time.
struct StatsState {
    bool started = false;  // the first tick has run
    bool switches_read = false;
    Switches sw;
    // Negative until native_stats_start or the first tick sets it. Without a start call the first
    // tick takes its own time, which makes its window 0 and rules out a slow-rate dip.
    f64 last_tick = -1;
    f64 last_print = 0;
    u32 frames_at_print = 0, frames_at_tick = 0;
    // Dip ticks in a row. One good tick sets it back to 0, and the next dip then starts a new
    // burst.
    int dips = 0;
    u32 glitches_at_print = 0, failures_at_print = 0;
    // The longest gap and the counts below gather over all ticks since the last block, because
    // every tick empties the GSP's own window.
    f64 period_max_ms = 0;
    u32 period_over[3] = {};
    bool printed = false;
    // Negative means no usable reading, and the load line then shows 0.0 threads busy instead of a
    // false difference.
    f64 cpu_at_print = -1;
    u64 gx_busy_at_print = 0, idle_at_print = 0, gpu_us_at_print = 0;
    ClassSnapshot classes[2];
    u32 work_over_at_print = 0, gx_over_at_print = 0;
    u64 gx_at_print[gx_sums] = {};
    u32 held_at_print = 0, vblanks_at_print = 0;
    u32 presented_at_print = 0, kept_at_print = 0;
    u32 left_out_at_print = 0, dumped_at_print = 0;
    int unchanged = 0;
    // Shared by the hang check and VXN_HANG_AT, and not cleared when frames resume, so a run gives
    // one hang report at most, whichever comes first.
    bool hang_reported = false;
    bool test_started = false;
    f64 test_start = 0;
    bool quick_load_done = false, quick_save_done = false;
};

StatsState T;

// ---- The system's calls

u32 audio_glitches() {
    return dsp_audio_glitches();
}

bool frame_thread(KernelFrameThread* out) {
    return kernel_frame_thread(out);
}

// Copies the word in the host's byte order. It fails when guest_mem_range gives no pointer for the
// four bytes, and then leaves the output as it was.
bool peek_guest(u32 address, u32* word) {
    const u8* p = guest_mem_range(address, 4);
    if (!p) return false;
    std::memcpy(word, p, 4);
    return true;
}

// Needs both queries to succeed and a commit limit other than 0. Otherwise the output stays
// untouched and the block leaves out its memory line.
bool memory_figures(StatsMemory* out) {
    plat::ProcessMemory p;
    plat::MemoryFacts m;
    if (!plat::process_memory(&p) || !plat::memory_facts(&m) || m.commit_limit == 0) return false;
    *out = StatsMemory{p.committed, p.working_set, m.available, m.total, m.commit_available, m.commit_limit};
    return true;
}

void texture_stats(u32* in_packs, u32* decoded, u32* unreadable) {
    unsigned a = 0, b = 0, c = 0;
    texpack_stats(&a, &b, &c);
    *in_packs = a, *decoded = b, *unreadable = c;
}

u32 dumped_count() {
    return texpack_dumped_count();
}

void quick_load() {
    state_load();
}

void quick_save() {
    state_save();
}

// The sanitizers would catch the store first; the point is the crash report.
__attribute__((noinline, no_sanitize("undefined", "address"))) void write_unmapped() {
    // The pointer itself is volatile, so the compiler has to read it at run time and cannot see
    // that it is null and drop or replace the store.
    static int* volatile target = nullptr;
    *target = 1;
}

void crash_on_purpose() {
    plat::crash_boxes_off();
    write_unmapped();
}

// Filled by position, so the order must match the fields of StatsOps. Neighbours such as
// quick_load and quick_save have the same type, and swapping them would still compile.
const StatsOps g_default_ops = {
    native_activity,
    embr_discord_update,
    audio_glitches,
    dsp_audio_report,
    gx_stats_print,
    fi_perf_summary,
    gsp_hitch_detail,
    gsp_vblank_hold_text,
    kernel_lock_waits_report,
    frame_thread,
    kernel_hang_dump,
    gsp_hang_dump,
    video_uses_opengl,
    video_vk_vram,
    gsp_screen_info,
    texpack_active,
    texture_stats,
    dumped_count,
    pica_hw_pipelines_built,
    peek_guest,
    plat::process_cpu_seconds,
    memory_figures,
    plat::processor_count,
    pica_hw_starting,
    quick_load,
    quick_save,
    input_test_clock_start,
    crash_on_purpose,
};

// Not null at any time: native_stats_set_ops turns a null into the default record, so the tick
// calls through it without a check.
const StatsOps* g_ops = &g_default_ops;

// ---- Switches

// A numeric switch of one number; a refused value keeps the default, said once.
void number(const char* name, f64 low, f64 high, bool whole, f64* out) {
    if (plat::switch_number(name, low, high, whole, out) == plat::SwitchNumber::Refused)
        log_printf("native: %s\n", plat::switch_refusal(name, plat::env_get(name), low, high).c_str());
}

constexpr f64 switch_seconds_limit = 1e7;  // about four months

Switches read_switches() {
    Switches s;
    number("VXN_STATS_EVERY", 0.01, switch_seconds_limit, false, &s.interval);
    number("VXN_HANG_AT", 0, switch_seconds_limit, false, &s.hang_at);
    number("VXN_QUICK_LOAD_AT", 0, switch_seconds_limit, false, &s.quick_load_at);
    number("VXN_QUICK_SAVE_AT", 0, switch_seconds_limit, false, &s.quick_save_at);
    number("VXN_QUICK_SAVES", 1, quick_saves_limit, true, &s.quick_saves);
    number("VXN_TEST_CRASH", 0, switch_seconds_limit, false, &s.test_crash);
    // An empty VXN_PEEK counts as unset and gives no message.
    if (const char* v = plat::env_get("VXN_PEEK"); v && *v) {
        // <address in hexadecimal>[,<words>]
        const std::string text = v[0] == '0' && (v[1] == 'x' || v[1] == 'X') ? std::string(v) : "0x" + std::string(v);
        // Points into text and is moved along by the parsing below, so text has to live as long as
        // it does.
        const char* at = text.c_str();
        // An f64 holds every 32-bit whole number exactly, so the conversions to u32 below lose
        // nothing. The word count keeps its default when no comma follows.
        f64 address = 0, words = peek_default_words;
        // For "1000,16" the text is "0x1000,16": the first call stops at the comma, at++ steps
        // over it, and the second call must end at the end of the text. Anything left over, as in
        // "1000,16z", refuses the whole switch.
        if (plat::number_from_text(at, 0, 0xFFFFFFFFu, true, &address, &at) &&
            (!*at || (*at++ == ',' && plat::number_from_text(at, 1, 0xFFFFFFFFu, true, &words, &at) && !*at))) {
            s.peek = true;
            s.peek_address = u32(address);
            // A count above the limit is cut to it, not refused: 5000 becomes 512.
            s.peek_words = std::min(u32(words), peek_word_limit);
        } else {
            log_printf("native: VXN_PEEK=%.64s is not <address in hexadecimal>[,<words>], so it stays off\n", v);
        }
    }
    return s;
}

// A test switch's moment has come.
bool due(f64 at, f64 since_start) {
    // The first test keeps an unset switch, -1, from being due at once, since the time since the
    // start is 0 or more.
    return at >= 0 && since_start >= at;
}

// The game's own frames a second: its VBlanks come at 60 a second whatever
// the display's rate (the frame loop gives them at 60/rate a pass).
f64 game_rate() {
    // A display rate above 60 does not raise what the game is expected to make: 144 gives 60, 30
    // gives 30, and 0, no rate set, gives 60.
    return f64(std::min(native_fps > 0 ? native_fps : game_vblanks_a_second, game_vblanks_a_second));
}

// The GPU time of both hardware renderers' work, in microseconds.
u64 renderers_gpu_us() {
    return pica_vk_stats.gpu_us.load(std::memory_order_relaxed) + pica_gl_counts.gpu_us.load(std::memory_order_relaxed);
}

f64 ms_of(u64 ns) {
    return f64(ns) / 1e6;
}

// ---- The block's lines

void print_load_line(const StatsOps& ops, u32 frames, f64 seconds, f64 cpu_now, const KernelFrameThread& k,
                     bool known) {
    // The caller makes sure of at least 2 frames and a positive time, so Y is above 0 and the
    // divisions below hold. 1200 frames in 30 s give 40 FPS and 25 ms a frame.
    const f64 Y = f64(frames) / seconds;
    const f64 ms = 1000.0 / Y;
    const u64 busy = gx_stats.busy_ns.load(std::memory_order_relaxed);
    const f64 gx = ms_of(busy - T.gx_busy_at_print) / frames;
    const u64 gpu_us = renderers_gpu_us();
    const f64 gpu = f64(gpu_us - T.gpu_us_at_print) / 1000.0 / frames;
    // Processor seconds per second of real time, which is the average number of threads kept busy:
    // 90 s used in a 30 s period is 3.0. A failed reading at either end gives 0.
    const f64 cpu = cpu_now >= 0 && T.cpu_at_print >= 0 ? (cpu_now - T.cpu_at_print) / seconds : 0.0;
    const int threads = ops.processor_count();
    char at_work[32] = "?";
    f64 work_ms = -1;
    if (known) {
        // Work is the period less the time the thread was blocked: 18 s blocked of 30 s over 1500
        // frames leaves 12 s, 8.0 ms a frame. A counter that went backwards makes this unsigned
        // difference huge, which is why the next line also compares the two raw values.
        const f64 idle = f64(k.blocked_ns - T.idle_at_print) / 1e9;
        // When the figures do not fit the period, as after a block where the thread was not known
        // and the baseline became 0, the text stays "?" and work_ms stays -1, which keeps it out
        // of the choice below.
        if (k.blocked_ns >= T.idle_at_print && idle <= seconds) {
            work_ms = (seconds - idle) * 1000.0 / frames;
            std::snprintf(at_work, sizeof at_work, "%.1f ms", work_ms);
        }
    }
    const char* short_of = "";
    // Names a cause only below 95% of the game's rate, 57 FPS at 60, and the first match wins. At
    // 40 FPS a frame takes 25 ms, so GPU drawing of 20 ms or more names the graphics even if the
    // GX commands are just as long. The busy-threads test comes last because it points at no
    // single resource: with 8 threads it needs 6.8 busy.
    if (Y < short_rate * game_rate()) {
        if (gpu >= short_share * ms)
            short_of = "; likely short of: the graphics";
        else if (gx >= short_share * ms)
            short_of = "; likely short of: one processor thread (GX commands)";
        else if (work_ms >= 0 && work_ms >= short_share * ms)
            short_of = "; likely short of: the processor (the game's own work)";
        else if (cpu >= busy_threads * threads)
            short_of = "; likely short of: the processor (every thread busy)";
    }
    log_printf(
        "native: load: %.1f of %d FPS (%.1f ms a frame, longest %.1f); per frame: the game's thread at work %s, GX "
        "commands %.1f ms, GPU drawing %.1f ms; processor %.1f of %d threads busy%s\n",
        Y, native_fps, ms, T.period_max_ms, at_work, gx, gpu, cpu, threads, short_of);
}

// The per-frame figures of a class since the last block.
struct ClassFigures {
    u32 count;
    f64 s[gsp_frame_sum_count];
};

// Averages per frame over the class's frames since the last block. A class with no new frames
// gives zeros, not a division by 0, so callers look at the count to tell whether the figures mean
// anything.
ClassFigures class_figures(int c) {
    const GspFrameClass& g = gsp_frame_stats.classes[c];
    ClassFigures f{};
    f.count = g.count.load(std::memory_order_relaxed) - T.classes[c].count;
    for (int i = 0; i < gsp_frame_sum_count; i++) {
        const f64 d = g.sums[i].load(std::memory_order_relaxed) - T.classes[c].sums[i];
        f.s[i] = f.count ? d / f.count : 0.0;
    }
    return f;
}

// Class 0 holds the frames that made their VBlank and class 1 those that missed it. The three
// cases differ in the line they print, but each calls lock_waits_report once with the hold text,
// and all of them end in the new baselines below.
void print_classes(const StatsOps& ops, bool cpu_clock_works) {
    const ClassFigures made = class_figures(0), missed = class_figures(1);
    char hold[hold_text_bytes];
    // Leaves a valid empty text if the call below writes nothing.
    hold[0] = 0;
    ops.vblank_hold_text(hold, sizeof hold);
    // Stays "?" when the thread's processor clock does not work, so that a figure nobody measured
    // is not printed as 0.0.
    char cpu_made[32] = "?", cpu_missed[32] = "?";
    if (cpu_clock_works) {
        std::snprintf(cpu_made, sizeof cpu_made, "%.1f", made.s[gsp_sum_cpu]);
        std::snprintf(cpu_missed, sizeof cpu_missed, "%.1f", missed.s[gsp_sum_cpu]);
    }
    if (!made.count && !missed.count) {
        ops.lock_waits_report(false, 0, hold);
    } else if (!missed.count) {
        const f64* s = made.s;
        log_printf(
            "native: no frame missed its VBlank (%u); per frame: the game's thread at work %.1f ms (on the processor "
            "%s%s, the game's code %.2f million cycles, waiting for its turn %.1f, for the kernel's lock %.2f, for the "
            "GSP's lock %.2f, in svcs %.1f, its GX commands and its waits for the GX thread %.1f), GX commands %.1f "
            "ms, the VBlank late %.1f ms\n",
            made.count, s[gsp_sum_at_work], cpu_made, "", s[gsp_sum_ticks], s[gsp_sum_token_wait],
            s[gsp_sum_kernel_lock], s[gsp_sum_gsp_lock], s[gsp_sum_svc], s[gsp_sum_gx_wait], s[gsp_sum_gx_time],
            s[gsp_sum_vblank_late]);
        ops.lock_waits_report(false, made.count, hold);
    } else {
        // The missed frames come first in every pair of the line, so a is always the figure before
        // the slash and b the one after it.
        const f64 *a = missed.s, *b = made.s;
        const u32 work_over = gsp_frame_stats.hitch_work_over.load(std::memory_order_relaxed) - T.work_over_at_print;
        const u32 gx_over = gsp_frame_stats.hitch_gx_over.load(std::memory_order_relaxed) - T.gx_over_at_print;
        log_printf(
            "native: frames that missed their VBlank: %u of %u (the game's thread at work longer than a frame in %u, "
            "the GX commands in %u); per frame, those / the others: the game's thread at work %.1f / %.1f ms (on the "
            "processor %s / %s%s, the game's code %.2f / %.2f million cycles, waiting for its turn %.1f / %.1f, for "
            "the kernel's lock %.2f / %.2f, for the GSP's lock %.2f / %.2f, in svcs %.1f / %.1f, its GX commands and "
            "its waits for the GX thread %.1f / %.1f), GX commands %.1f / %.1f ms, the VBlank late %.1f / %.1f ms\n",
            missed.count, missed.count + made.count, work_over, gx_over, a[gsp_sum_at_work], b[gsp_sum_at_work],
            cpu_missed, cpu_made, "", a[gsp_sum_ticks], b[gsp_sum_ticks], a[gsp_sum_token_wait], b[gsp_sum_token_wait],
            a[gsp_sum_kernel_lock], b[gsp_sum_kernel_lock], a[gsp_sum_gsp_lock], b[gsp_sum_gsp_lock], a[gsp_sum_svc],
            b[gsp_sum_svc], a[gsp_sum_gx_wait], b[gsp_sum_gx_wait], a[gsp_sum_gx_time], b[gsp_sum_gx_time],
            a[gsp_sum_vblank_late], b[gsp_sum_vblank_late]);
        ops.hitch_detail();
        ops.lock_waits_report(true, missed.count + made.count, hold);
    }
    // Taken on every path, also when neither class had a frame, so the next block's differences
    // start here.
    for (int c = 0; c < 2; c++) {
        const GspFrameClass& g = gsp_frame_stats.classes[c];
        T.classes[c].count = g.count.load(std::memory_order_relaxed);
        for (int i = 0; i < gsp_frame_sum_count; i++) T.classes[c].sums[i] = g.sums[i].load(std::memory_order_relaxed);
    }
    T.work_over_at_print = gsp_frame_stats.hitch_work_over.load(std::memory_order_relaxed);
    T.gx_over_at_print = gsp_frame_stats.hitch_gx_over.load(std::memory_order_relaxed);
}

// The order of this list is the order of per[0] to per[6] in the line print_gx_per_frame writes. A
// new sum needs its place in both and a larger gx_sums.
void gx_sums_now(u64 out[gx_sums]) {
    const std::atomic<u64>* sums[gx_sums] = {&pica_list_ns,        &gx_times.drawing, &gx_times.textures,
                                             &gx_times.submitting, &gx_times.hashing, &gx_times.write_backs,
                                             &gx_times.gpu_waits};
    for (int i = 0; i < gx_sums; i++) out[i] = sums[i]->load(std::memory_order_relaxed);
}

// Divides by frames, so the caller must not pass 0. The sums come in nanoseconds: 90,000,000 ns
// more over 30 frames is 3.00 ms a frame.
void print_gx_per_frame(u32 frames) {
    u64 now[gx_sums];
    gx_sums_now(now);
    f64 per[gx_sums];
    for (int i = 0; i < gx_sums; i++) per[i] = f64(now[i] - T.gx_at_print[i]) / 1e6 / frames;
    const u32 held = gsp_vblank_stats.held_ticks.load(std::memory_order_relaxed);
    const u32 ticks = gsp_vblank_stats.ticks.load(std::memory_order_relaxed);
    log_printf(
        "native: GX per frame: command lists %.2f ms (drawing %.2f, of it textures %.2f; submitting %.2f), hashing "
        "%.2f, write-backs %.2f, waits for the GPU %.2f; VBlanks held back for the GX thread: %u of %u\n",
        per[0], per[1], per[2], per[3], per[4], per[5], per[6], held - T.held_at_print, ticks - T.vblanks_at_print);
}

// Divides by pictures presented, not by game frames, since the two can differ. The counts are
// compared with the last block, while the time sums are set back to 0 at the end of each one and
// so already cover just this period.
void print_presenting(f64 seconds) {
    VideoStats& v = video_stats;
    const u32 presented = v.presented.load(std::memory_order_relaxed);
    const u32 kept = v.kept_submissions.load(std::memory_order_relaxed);
    const u32 p = presented - T.presented_at_print;
    if (p) {
        const u32 own = v.own_work_count.load(std::memory_order_relaxed);
        // The GPU's own-work time has a count of its own, and with nothing counted the average is
        // 0.
        const f64 own_ms = own ? v.own_work_ms.load(std::memory_order_relaxed) / own : 0.0;
        log_printf(
            "native: presenting waits per frame: last frame's fence %.2f ms, next image %.2f ms, present %.2f ms; the "
            "GX thread's wait for the queue %.2f ms (its submissions kept while the queue was in use: %.1f); %u "
            "pictures in %.1f s, %.1f to %.1f ms apart; the GPU on each picture's own work (scaling, HUD, menus, "
            "HDR) %.2f ms, longest %.2f\n",
            v.fence_wait_s.load() * 1000.0 / p, v.image_wait_s.load() * 1000.0 / p, v.present_s.load() * 1000.0 / p,
            v.queue_wait_s.load() * 1000.0 / p, f64(kept - T.kept_at_print) / p, p, seconds,
            v.gap_min_s.load() * 1000.0, v.gap_max_s.load() * 1000.0, own_ms, v.own_work_max_ms.load());
    }
    T.presented_at_print = presented;
    T.kept_at_print = kept;
    // Cleared even when no picture was presented, so waits from a period without pictures do not
    // carry over into the next line's averages.
    for (std::atomic<f64>* sum : {&v.fence_wait_s, &v.image_wait_s, &v.present_s, &v.queue_wait_s, &v.gap_min_s,
                                  &v.gap_max_s, &v.own_work_ms, &v.own_work_max_ms})
        sum->store(0, std::memory_order_relaxed);
    v.own_work_count.store(0, std::memory_order_relaxed);
}

// Prints up to the first word that cannot be read, so a range that runs out of readable memory
// still shows its beginning, and an unreadable address shows just the label.
void print_peek(const StatsOps& ops) {
    char line[32];
    std::snprintf(line, sizeof line, "peek %08x:", T.sw.peek_address);
    std::string text = line;
    for (u32 i = 0; i < T.sw.peek_words; i++) {
        u32 word = 0;
        if (!ops.peek(u32(T.sw.peek_address + 4 * i), &word)) break;
        std::snprintf(line, sizeof line, " %08x", word);
        text += line;
    }
    log_printf("%s\n", text.c_str());
}

// These counts are printed as they stand, with no baseline taken away, so they are running totals,
// unlike the per-frame lines above them. The casts match %llu whatever type u64 is.
void print_software(const StatsOps& ops) {
    const SwClipStats& c = sw_clip_stats;
    auto ull = [](const std::atomic<u64>& v) { return static_cast<unsigned long long>(v.load()); };
    log_printf("native: clipped by plane x<w %llu x>-w %llu y<w %llu y>-w %llu z<0 %llu z>-w %llu w>0 %llu\n",
               ull(c.rejected[0]), ull(c.rejected[1]), ull(c.rejected[2]), ull(c.rejected[3]), ull(c.rejected[4]),
               ull(c.rejected[5]), ull(c.rejected[6]));
    ScreenInfo top{}, bottom{};
    ops.screen_info(&top, &bottom);
    const SwRasterStats& r = sw_raster_stats;
    log_printf(
        "native: sw tris=%llu drawn=%llu px covered=%llu zfail=%llu afail=%llu written=%llu | top %08x fmt%u bottom "
        "%08x fmt%u\n",
        ull(c.offered), ull(c.produced), ull(r.covered), ull(r.zfail), ull(r.afail), ull(r.written), top.left,
        top.format, bottom.left, bottom.format);
}

// Running totals too, not figures for the period. Only the values passed through both() include
// the OpenGL renderer; the shader, depth-pass, fence and hashing figures are the Vulkan renderer's
// alone.
void print_vk(const StatsOps& ops) {
    // The counters the two renderers share: the OpenGL renderer's are added
    // to the Vulkan renderer's.
    const PicaVkStats& v = pica_vk_stats;
    const PicaGlCounts& g = pica_gl_counts;
    auto ull = [](const std::atomic<u64>& c) { return static_cast<unsigned long long>(c.load()); };
    auto both = [](const std::atomic<u64>& a, const std::atomic<u64>& b) {
        return static_cast<unsigned long long>(a.load() + b.load());
    };
    // Both shifts of unit round down: 1999 us prints as 1 ms, and the next helper gives 3 MB for
    // anything from 3 MB up to just under 4.
    auto ms = [](const std::atomic<u64>& us) { return static_cast<unsigned long long>(us.load() / 1000); };
    auto mb = [](const std::atomic<u64>& bytes) { return static_cast<unsigned long long>(bytes.load() >> 20); };
    log_printf(
        "native: vk draws=%llu batches=%llu target-uploads=%llu tex-uploads=%llu vs-compiled=%u vs-failed=%u "
        "passes=%llu (%llu without depth) gpu-ms=%llu (passes with depth %llu, without %llu) fence-wait-ms=%llu "
        "verts=%llu idx=%llu pipelines=%d hashed-mb=%llu (not needed %llu)\n",
        both(v.draws, g.draws), both(v.batches, g.batches), both(v.target_uploads, g.target_uploads),
        both(v.texture_uploads, g.texture_uploads), v.vs_compiled.load(), v.vs_failed.load(), both(v.passes, g.passes),
        ull(v.passes_without_depth), both(v.gpu_us, g.gpu_us) / 1000, ms(v.gpu_us_with_depth),
        ms(v.gpu_us_without_depth), ms(v.fence_wait_us), both(v.vertices, g.vertices), both(v.indices, g.indices),
        ops.pipelines_built(), mb(v.hashed_bytes), mb(v.hashed_unneeded_bytes));
}

// The lines take their differences from T, and each part then stores its own new baseline. The
// frame count, the print time and the period figures are left to the tick, which updates them
// after this returns because several lines here still need the old ones.
void print_block(const StatsOps& ops, f64 now, u32 F, bool dip) {
    const u32 frames = F - T.frames_at_print;
    const f64 seconds = now - T.last_print;
    u32 lists = 0, draws = 0;
    pica_list_counts(&lists, &draws);
    const VideoStats& v = video_stats;
    // 1.
    log_printf(
        "native: frames=%u gpu-lists=%u draws=%u presented=%u acquire-fail=%u present-fail=%u last-err=%d "
        "game-fps=%.1f frame-max=%.1fms over10=%u over20=%u over50=%u (the last %.0f s%s)\n",
        unsigned(native_frame_passes), lists, draws, v.presented.load(), v.acquire_failures.load(),
        v.present_failures.load(), v.last_error.load(), seconds > 0 ? frames / seconds : 0.0, T.period_max_ms,
        T.period_over[0], T.period_over[1], T.period_over[2], seconds, dip ? ", a dip in its last 2 s" : "");

    // 2. The load line, with the snapshots it takes at every block.
    KernelFrameThread k{};
    // A thread without a slot counts as unknown even if the call succeeded. Its idle time is then
    // neither used nor kept.
    const bool known = ops.frame_thread(&k) && k.slot >= 0;
    const f64 cpu_now = ops.process_cpu_seconds();
    // The first block has no earlier snapshot to compare with, so it skips the load line. The four
    // snapshots below are still taken at every block, printed line or not, for the next one.
    if (T.printed && frames >= 2 && seconds > 0) print_load_line(ops, frames, seconds, cpu_now, k, known);
    T.cpu_at_print = cpu_now;
    T.gx_busy_at_print = gx_stats.busy_ns.load(std::memory_order_relaxed);
    T.idle_at_print = known ? k.blocked_ns : 0;
    T.gpu_us_at_print = renderers_gpu_us();

    // 3.
    const u32 left_out = pica_touch_left_out.load(std::memory_order_relaxed);
    if (left_out != T.left_out_at_print)
        log_printf("native: behind: the game left its touch screen out of %u of %u frames\n",
                   left_out - T.left_out_at_print, frames);
    T.left_out_at_print = left_out;

    // 4.
    ops.fi_perf_summary(native_fi_asked[0], native_fi_asked[1], native_fi_asked[2], native_fi_asked[3]);
    // These counts start again at each block, so the summary above covers one period.
    for (u32& n : native_fi_asked) n = 0;

    // 5.
    print_classes(ops, known && k.cpu_clock_works);

    // 6.
    if (!ops.video_uses_opengl()) {
        // With no frame in the period the line is skipped, as it would divide by 0, but the
        // baselines still move on.
        if (frames) print_gx_per_frame(frames);
        gx_sums_now(T.gx_at_print);
        T.held_at_print = gsp_vblank_stats.held_ticks.load(std::memory_order_relaxed);
        T.vblanks_at_print = gsp_vblank_stats.ticks.load(std::memory_order_relaxed);
    }

    // 7. to 9.
    print_presenting(seconds);
    ops.audio_report();
    ops.gx_stats_print();

    // 10. and 11.
    if (ops.texpack_active()) {
        u32 in_packs = 0, decoded = 0, unreadable = 0;
        ops.texpack_stats(&in_packs, &decoded, &unreadable);
        log_printf("embr: texture pack: %u loaded of %u, %u unreadable\n", decoded, in_packs, unreadable);
    }
    const u32 dumped = ops.texpack_dumped_count();
    // Gives the total so far, and only when it has changed since the last block.
    if (dumped != T.dumped_at_print) log_printf("embr: %u textures dumped\n", dumped);
    T.dumped_at_print = dumped;

    // 12.
    if (T.sw.peek) print_peek(ops);

    // 13. to 15.
    if (sw_clip_stats.offered.load(std::memory_order_relaxed)) print_software(ops);
    // Printed whichever renderer is in use, since its shared counters take in both.
    print_vk(ops);
    if (const u64 gs = pica_gs_draw_count())
        log_printf("native: geometry-shader draws=%llu (not implemented)\n", static_cast<unsigned long long>(gs));

    // 16. and 17.
    StatsMemory m{};
    if (ops.memory(&m))
        log_printf(
            "native: memory: this program %llu MB committed, %llu MB in RAM; the computer %llu of %llu MB of RAM "
            "available, %llu of %llu MB of its commit limit\n",
            static_cast<unsigned long long>(m.committed >> 20), static_cast<unsigned long long>(m.working_set >> 20),
            static_cast<unsigned long long>(m.ram_available >> 20), static_cast<unsigned long long>(m.ram_total >> 20),
            static_cast<unsigned long long>(m.commit_available >> 20),
            static_cast<unsigned long long>(m.commit_limit >> 20));
    u64 use = 0, budget = 0, size = 0;
    if (ops.video_vk_vram(&use, &budget, &size))
        log_printf(
            "native: graphics memory: this program %llu MB of the GPU's %llu MB (the driver's budget for it %llu "
            "MB)\n",
            static_cast<unsigned long long>(use >> 20), static_cast<unsigned long long>(size >> 20),
            static_cast<unsigned long long>(budget >> 20));
    T.printed = true;
}

void hang_report(const StatsOps& ops) {
    ops.kernel_hang_dump();
    ops.gsp_hang_dump();
}

}  // namespace

const StatsOps& stats_ops_default() {
    return g_default_ops;
}

// Keeps the pointer, not a copy, so the record has to live until another one is set. Null brings
// the default record back.
void native_stats_set_ops(const StatsOps* ops) {
    g_ops = ops ? ops : &g_default_ops;
}

// Also forgets the switches, so the next tick reads the environment again. The operations record
// stays as it was set.
void native_stats_test_reset() {
    T = StatsState{};
}

// Meant to come before the first tick, which takes this time as the start of both its window and
// the first print period.
void native_stats_start(f64 now) {
    T.last_tick = now;
}

// Reads the switches ahead of the first tick, which then does not read them again. Calling it
// later replaces every switch with what the environment says at that moment.
void native_stats_read_switches() {
    T.sw = read_switches();
    T.switches_read = true;
}

// The order of the steps matters. The dip test has to read over50 before step 5 clears it, the
// block has to run before its baselines move, and the frame count and time of this tick are stored
// last because the dip test and the hang check compare with the previous ones.
void native_stats_tick(f64 now) {
    const StatsOps& ops = *g_ops;
    // 1.
    ops.discord_update();
    ops.activity("writing the stats and the log");

    // 2.
    if (!T.started) {
        T.started = true;
        // Skipped when native_stats_read_switches has run, so a refused switch is not reported a
        // second time.
        if (!T.switches_read) T.sw = read_switches();
        T.switches_read = true;
        if (T.last_tick < 0) T.last_tick = now;
        T.last_print = T.last_tick;
        T.frames_at_print = T.frames_at_tick;
    }

    // 3.
    const u32 glitches = ops.audio_glitches();
    const u32 failures = video_stats.acquire_failures.load() + video_stats.present_failures.load();

    // 4. The dip test, against the game's own rate.
    const u32 F = gsp_frame_stats.frames.load(std::memory_order_relaxed);
    const f64 window = now - T.last_tick;
    // No dip before the game's first frame. At a rate of 60 the limit is 54 frames a second: 100
    // new frames in 2 s are 50 and count as slow, 110 are 55 and do not.
    const bool slow = F != 0 && window > 0 && f64(F - T.frames_at_tick) / window < dip_rate * game_rate();
    // A frame over 50 ms, a glitch or a failed acquire or present makes a dip even at full speed.
    // Glitches and failures are compared with the last block, not the last tick, so one that came
    // without a block keeps each tick a dip until a block has taken it in.
    const bool dip = slow || gsp_frame_stats.over50.load(std::memory_order_relaxed) != 0 ||
                     glitches != T.glitches_at_print || failures != T.failures_at_print;
    T.dips = dip ? T.dips + 1 : 0;

    // 5. The GSP's window into the print period.
    T.period_max_ms = std::max(T.period_max_ms, gsp_frame_stats.gap_max_ms.load(std::memory_order_relaxed));
    // The exchange reads and clears in one step, so a frame counted by another thread at that
    // moment lands either in this sum or in the next tick's.
    T.period_over[0] += gsp_frame_stats.over10.exchange(0, std::memory_order_relaxed);
    T.period_over[1] += gsp_frame_stats.over20.exchange(0, std::memory_order_relaxed);
    T.period_over[2] += gsp_frame_stats.over50.exchange(0, std::memory_order_relaxed);
    gsp_frame_stats.gap_max_ms.store(0, std::memory_order_relaxed);

    // 6. and 7.
    const f64 since = now - T.last_print;
    // An interval at or below the slack makes every tick due.
    const bool due_now = since >= T.sw.interval - interval_slack_s;
    // In a steady dip with 2 s ticks, the first five ticks each print, then the next block waits
    // for 9.5 s to pass, which is the fifth tick after the last one, at 10 s. The due_now part
    // still counts in a dip, for intervals set shorter than that.
    const bool print = dip ? T.dips <= dip_burst_blocks || since >= dip_burst_gap_s || due_now : due_now;
    if (print) {
        print_block(ops, now, F, dip);
        std::fflush(stderr);
        T.period_max_ms = 0;
        for (u32& n : T.period_over) n = 0;
        // Takes the F the block was given, not a fresh reading, so frames made while the block was
        // printing belong to the next one.
        T.frames_at_print = F;
        T.glitches_at_print = glitches;
        T.failures_at_print = failures;
        T.last_print = now;
    }

    // 8. The hang check: a game that made frames and then stopped.
    if (F != 0 && F == T.frames_at_tick) {
        // The count goes up once per tick without a new frame and reports at the third. It needs F
        // above 0, so a long start before the first frame is not taken for a hang.
        if (++T.unchanged >= hang_ticks && !T.hang_reported) {
            T.hang_reported = true;
            log_printf("hang: no game frame for 6 s\n");
            hang_report(ops);
        }
    } else {
        T.unchanged = 0;
    }

    // 9. The test switches.
    if (!T.test_started) T.test_started = true, T.test_start = now;
    // Counts from the first tick, not from the program's start, so a switch can only act on a tick
    // and may come up to one tick late.
    const f64 since_start = now - T.test_start;
    if (!T.hang_reported && due(T.sw.hang_at, since_start)) {
        T.hang_reported = true;
        log_printf("hang: report at %.0f s (VXN_HANG_AT)\n", since_start);
        hang_report(ops);
    }
    // While the hardware renderer is still starting the load is put off, not dropped: the flag
    // stays clear and the next tick tries again. The load stands before the save, so with both due
    // on one tick the load goes first.
    if (!T.quick_load_done && due(T.sw.quick_load_at, since_start) && !ops.hw_starting()) {
        T.quick_load_done = true;
        ops.quick_load();
        ops.test_clock_start();
    }
    if (!T.quick_save_done && due(T.sw.quick_save_at, since_start) && !ops.hw_starting()) {
        T.quick_save_done = true;
        // The switch accepts only whole numbers from 1 to 1000, so the conversion to int cuts
        // nothing off.
        for (int i = 0; i < int(T.sw.quick_saves); i++) ops.quick_save();
    }
    if (due(T.sw.test_crash, since_start)) {
        log_printf("native: VXN_TEST_CRASH: crashing on purpose\n");
        // A crash gives no later chance to write out buffered text, so the line above has to leave
        // the buffer first.
        std::fflush(stderr);
        ops.crash();
    }

    // 10.
    T.frames_at_tick = F;
    // Ends the activity named at the top of the tick.
    ops.activity(nullptr);
    T.last_tick = now;
}
