/*
 * Runs the game's frames on the calling thread and then shuts the run down. A pass reads input,
 * hands the guest its VBlank, runs the per-frame features, presents, and sleeps until the next
 * tick, which follows the display where its timing is known and fits. Calls into the rest of the
 * system go through FrameOps. The setters at the end and other parts steer the loop through shared
 * values such as native_fps and native_exit_request, which it reads anew as it goes round.
 */
#include "core/frame.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "base/activity.h"
#include "base/log.h"
#include "cairn/cairn.h"
#include "content/texpack.h"
#include "core/crash.h"
#include "core/native.h"
#include "core/run.h"
#include "core/stats.h"
#include "discord/discord.h"
#include "game/extras.h"
#include "game/view.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/fi/fi.h"
#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gx.h"
#include "guest/cpu/memtools.h"
#include "guest/kernel/kernel.h"
#include "launcher/launcher.h"
#include "platform/clock.h"
#include "platform/crash.h"
#include "platform/system.h"
#include "state/quick/quick.h"
#include "video/video.h"

int native_exit_request = -1;
std::atomic<f64> native_frame_budget_ms{1000.0 / 60.0};
std::atomic<f64> native_pass_gap_max_ms{0};
std::atomic<f64> native_step_max_ms[4] = {};
std::atomic<u64> native_vblank_late_ns{0};
u32 native_fi_asked[4] = {};
u64 native_frame_passes = 0;

namespace {

constexpr u64 vblank_period_ns = 16666666;
// Falling behind by more than this is not caught up: the loop starts its schedule again from the
// present.
constexpr f64 backlog_limit_s = 0.25;
constexpr f64 stats_every_s = 2.0;
constexpr f64 display_query_every_s = 0.5;
// Ticks aim this far ahead of the display's VBlank, which leaves the pass some time before the
// picture is due.
constexpr f64 tick_before_vblank_s = 0.002;

// The display's last answer, kept between queries. period and last_vblank mean something only
// while on is true; last_query below zero makes the first call ask at once.
struct DisplaySync {
    f64 last_query = -1;
    f64 period = 0;       // P
    f64 last_vblank = 0;  // V
    bool on = false;
    bool printed = false;
};

f64 period_of(int fps) {
    return fps == 60 ? 1.0 / 60.0 : 1.0 / f64(fps > 0 ? fps : 60);
}

// Gives the time of the tick after the one at tick. Fast forward runs at 180 ticks a second
// whatever the display does. Otherwise the result is a point just before a display VBlank, or
// simply tick plus one period where the display is unknown or its rate does not divide into ours.
f64 next_tick(const FrameOps& ops, DisplaySync& d, f64 tick, f64 now, bool ff) {
    const f64 period = period_of(native_fps);
    if (ff) return tick + 1.0 / 180.0;
    static const bool no_sync = plat::env_get("VXN_NO_DISPLAY_SYNC") != nullptr;
    if (no_sync) return tick + period;
    if (d.last_query < 0 || now - d.last_query > display_query_every_s) {
        d.last_query = now;
        f64 p = 0, v = 0;
        // Periods outside 2.5 to 50 ms (400 to 20 Hz) count as no answer.
        d.on = ops.display_timing(&p, &v) && p > 0.0025 && p < 0.05;
        if (d.on) {
            d.period = p;
            d.last_vblank = v;
            int r = ops.video_display_refresh();
            // The measured rate must agree with the reported one. At a reported 60 Hz the
            // tolerance is 2.1 Hz, so 59.94 passes and 75 does not; a refusal holds until the next
            // query.
            if (r > 0 && std::fabs(1.0 / p - r) > 0.01 * r + 1.5) d.on = false;
        }
    }
    if (!d.on) return tick + period;
    const f64 p = d.period;
    // n is how many refreshes one tick spans. A 120 Hz display at 60 FPS gives 2. A 144 Hz one
    // gives 2.4, rounded to 2, which is 13.9 ms against 16.7 and so falls back to the plain
    // period.
    const f64 n = std::floor(period / p + 0.5);
    if (n < 1 || std::fabs(n * p - period) > 0.015 * period) return tick + period;
    if (!d.printed) {
        d.printed = true;
        log_printf("native: VBlank follows the display (%.3f Hz%s)\n", 1.0 / p,
                   n > 1 ? ", every other vblank or more" : "");
    }
    // Picks the VBlank nearest to the plain next tick. At 60 Hz with the last VBlank at 1.000 s
    // and tick at 1.010, the quotient is 1.72, k is 2 and next is 1.0313.
    const f64 k = std::floor((tick + period + tick_before_vblank_s - d.last_vblank) / p + 0.5);
    f64 next = d.last_vblank + k * p - tick_before_vblank_s;
    // Rounding can land early; a tick less than half a period away moves on by one refresh, so
    // that two do not fall close together.
    if (next < tick + period / 2) next += p;
    return next;
}

int end_of_run(MainThreadResult* main_thread, const FrameOps& ops) {
    ops.activity("closing the game");
    const bool done = ops.main_done(main_thread) != 0;
    const char* asked = ops.end_request();
    static char by_system[64];
    static char by_system_when[112];
    static char picture[448];
    const char* lost = nullptr;
    if (!done && native_exit_request < 0 && !asked) {
        // Asked only when nothing else explains the end, so a picture lost while the game is being
        // closed is not given as the cause.
        if (const char* why = ops.video_lost_reason()) {
            std::snprintf(picture, sizeof picture, "the picture could not be shown any more: %s", why);
            lost = picture;
        }
    }
    // said is logged here and text is the reason given to log_exit. For a system request, only
    // said carries the milliseconds.
    const char* said;
    const char* text;
    if (done) {
        said = "guest main returned";
        text = "the game's main returned";
    } else if (asked && native_exit_request < 0) {
        // As closing the window does: the run shuts down in its order.
        std::snprintf(by_system, sizeof by_system, "the system asked it to end with %s", asked);
        said = text = by_system;
        // How long the answer took, in the program's own time (the process's
        // end comes after it, at the system's pace).
        if (const i64 came = plat::end_request_ns(); came >= 0) {
            const u64 now = plat::monotonic_ns();
            std::snprintf(by_system_when, sizeof by_system_when, "%s (%.0f ms after it came)", by_system,
                          now > u64(came) ? f64(now - u64(came)) / 1e6 : 0.0);
            said = by_system_when;
        }
    } else if (native_exit_request == exit_restart) {
        said = "restart";
        text = "Restart: the game starts again";
    } else if (native_exit_request == exit_to_launcher) {
        said = "quit to the launcher";
        text = "Quit to the launcher";
    } else if (lost) {
        said = "the picture lost";
        text = lost;
    } else {
        said = "window closed";
        text = "the window was closed";
    }
    log_printf("native: %s\n", said);
    // These waits come before the GPU-lost exit as well, which would otherwise end the process
    // with a save or texture dumps still being written.
    ops.pica_hw_wait_saver();
    ops.state_writer_wait();
    ops.texture_dumps_finish();
    // Where another caller has already taken the exit, the ordinary shut-down goes on below.
    if (ops.video_vk_lost_by() && ops.gpu_lost_take()) ops.gpu_lost_exit(text);
    ops.video_shutdown();
    ops.embr_discord_stop();
    ops.launcher_shutdown();
    ops.cairn_at_exit();
    ops.log_exit(text);
    // Set last, so that a crash in the steps above is still reported.
    native_shutting_down.store(true);
    return native_exit_request >= 1 ? native_exit_request : 0;
}

// The main thread sets done from its own host thread.
u32 main_done_of(MainThreadResult* t) {
    // A null result counts as done, which ends the loop before its first pass.
    return t ? __atomic_load_n(&t->done, __ATOMIC_ACQUIRE) : 1;
}

f64 monotonic() {
    return plat::monotonic_seconds();
}

// With this as display_timing, next_tick keeps to the frame rate alone.
bool no_display_timing(f64*, f64*) {
    return false;
}

void sleep_ns(i64 ns) {
    kernel_sleep_ns(ns);
}

void finish_texture_dumps() {
    texpack_finish_dumps(texpack_end_wait_s);
}

const FrameOps g_default_frame_ops = {
    monotonic,
    main_done_of,
    native_activity,
    input_frame,
    embr_hooks_frame,
    video_fast_forward,
    kernel_vblank_time,
    gsp_vblank_tick,
    embr_font_glyphs_frame,
    embr_rumble_frame,
    memscan_frame,
    native_watch_frame,
    embr_camera_frame,
    state_save_ready,
    state_save_finish,
    fi_enabled,
    video_stereo_mode,
    fi_moment,
    gx_ask_picture,
    video_frame,
    no_display_timing,
    video_display_refresh,
    sleep_ns,
    native_stats_start,
    native_stats_tick,
    plat::end_request_taken,
    video_lost_reason,
    pica_hw_wait_saver,
    state_writer_wait,
    finish_texture_dumps,
    video_vk_lost_by,
    native_gpu_lost_take,
    native_gpu_lost_exit,
    video_shutdown,
    embr_discord_stop,
    launcher_shutdown,
    cairn_at_exit,
    log_exit,
};

}  // namespace

const FrameOps& frame_ops_default() {
    return g_default_frame_ops;
}

int native_frame_loop(MainThreadResult* main_thread, const FrameOps& ops) {
    DisplaySync sync;
    // tick is when the pass was due, not when it began; the VBlank's lateness is measured from it.
    f64 tick = ops.now();
    f64 last_stats = tick;
    ops.native_stats_start(tick);
    f64 previous_start = -1;
    // The VBlank accumulator counts in 1/rate steps of a 60 Hz VBlank, so
    // that 60/rate a pass adds up exactly (2 of 3 passes at 90, 5 of 12 at 144).
    int vblank_acc = 0;
    for (;;) {
        if (ops.main_done(main_thread) || native_exit_request >= 0 || ops.end_request()) break;
        const f64 now = ops.now();
        if (previous_start >= 0 && (now - previous_start) * 1000.0 > native_pass_gap_max_ms)
            native_pass_gap_max_ms = (now - previous_start) * 1000.0;
        previous_start = now;
        native_frame_budget_ms = native_fps <= 30 ? 33.333333333333336 : 1000.0 / native_fps;

        ops.activity("reading input");
        ops.input_frame();
        ops.embr_hooks_frame(now);
        const f64 t_input_end = ops.now();
        const bool ff = ops.video_fast_forward();
        ops.activity("giving the game its VBlank");
        bool deliver = true;
        // At 90 FPS the accumulator goes 60 (no VBlank), 120 (one, 30 left), 90 (one, 0 left). At
        // 60 and in fast forward each pass delivers one.
        if (!ff && native_fps > 60) {
            vblank_acc += 60;
            deliver = vblank_acc >= native_fps;
            if (deliver) vblank_acc -= native_fps;
        } else {
            vblank_acc = 0;
        }
        if (deliver) {
            const f64 late = now - tick;
            if (late > 0) {
                const u64 late_ns = u64(late * 1e9);
                ops.kernel_vblank_time(vblank_period_ns, late_ns);
                // A long stall still reaches the kernel as lateness but is kept out of this sum.
                if (late < backlog_limit_s) native_vblank_late_ns += late_ns;
            } else {
                ops.kernel_vblank_time(vblank_period_ns, 0);
            }
            ops.gsp_vblank_tick();
        }
        const f64 t_vblank_end = ops.now();
        ops.activity("applying the cheats and the camera");
        ops.embr_font_glyphs_frame();
        ops.embr_rumble_frame();
        ops.memscan_frame();
        ops.native_watch_frame();
        ops.embr_camera_frame(now);
        if (ops.state_save_ready()) {
            ops.activity("making the quick save");
            ops.state_save_finish();
        }
        if (ops.fi_enabled() && !ops.video_stereo_mode() && !ff) {
            ops.activity("waiting for frame interpolation's picture");
            const f64 m = ops.fi_moment();
            if (m >= 0) {
                native_fi_asked[0]++;
                const int rate = native_fps > 0 ? native_fps : 60;
                // Waits in whole milliseconds, about half a pass and then up to 0.85 of it: at 120
                // FPS first is 5 and total 7, so 2 are extra.
                const int first = 500 / rate + 1;
                const int total = 850 / rate;
                const int r = ops.gx_ask_picture(m, first, total - first);
                // The second counter takes in the next two: -1 and -2 are counted here as well as
                // in their own.
                if (r <= 0) native_fi_asked[1]++;
                if (r == -1) native_fi_asked[2]++;
                if (r == -2) native_fi_asked[3]++;
            }
        }
        const f64 t_features_end = ops.now();
        ops.activity("presenting (video_frame)");
        if (!ops.video_frame()) break;
        ops.activity(nullptr);
        const f64 t_end = ops.now();
        const f64 steps[4] = {t_input_end - now, t_vblank_end - t_input_end, t_features_end - t_vblank_end,
                              t_end - t_features_end};
        for (int i = 0; i < 4; i++)
            if (steps[i] * 1000.0 > native_step_max_ms[i]) native_step_max_ms[i] = steps[i] * 1000.0;
        native_frame_passes++;

        ops.activity("timing the next tick (the display's refresh, DWM)");
        f64 next = next_tick(ops, sync, tick, t_end, ff);
        ops.activity(nullptr);
        const f64 before_sleep = ops.now();
        // A small delay keeps next in the past, so the following passes run without sleep until
        // they catch up.
        if (next > before_sleep)
            ops.kernel_sleep_ns(i64((next - before_sleep) * 1e9));
        else if (before_sleep - next > backlog_limit_s)
            next = before_sleep;
        if (before_sleep - last_stats >= stats_every_s) {
            ops.native_stats_tick(before_sleep);
            last_stats = before_sleep;
        }
        tick = next;
    }
    return end_of_run(main_thread, ops);
}

void native_set_fps(int rate) {
    rate = native_round_fps(rate);
    // native_interp_decide runs before the line is printed, because native_print_fps_line reads
    // the decided value directly.
    fi_set_enabled(native_interp_decide() && rate > 60);
    native_print_fps_line(rate);
    native_fps = rate;
    video_set_fps(rate);
}

void native_set_power_saving(int on) {
    native_power_saving = on ? 1 : 0;
    kernel_set_power_saving(native_power_saving);
    fi_set_enabled(native_interp_decide() && native_fps > 60);
    const int rate = native_fps < 60 ? 60 : native_fps;
    native_print_fps_line(rate);
    native_fps = rate;
}

// The loop sees this at the top of its next pass, so the present one is still shown. A negative
// code leaves it running.
void native_request_exit(int code) {
    native_exit_request = code;
}
