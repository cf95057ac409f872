/*
 * Samples what the program's threads are doing and reports when a game frame or a single activity
 * takes too long. Each pass of the loop flushes the log, takes a hitch sample while the game runs,
 * ends the process when a lost GPU keeps it from closing, and then checks the activity slots for
 * stalls. Slow frames are explained by adding up weighted samples while a frame is late and
 * printing them once the frame statistics count it as a stall. What passes remember between them
 * is in W, which has no lock, so passes must not overlap.
 */
#include "core/watchdog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/activity.h"
#include "base/log.h"
#include "core/crash.h"
#include "core/native.h"
#include "gpu/gsp/gsp.h"
#include "guest/kernel/kernel.h"
#include "platform/clock.h"
#include "video/video.h"

namespace {

constexpr f64 watchdog_period_s = 0.025;
constexpr f64 stall_first_s = 5.0;
constexpr f64 stall_again_s = 60.0;
constexpr f64 gpu_lost_grace_s = 6.0;
constexpr int hitch_lines_per_minute = 10;
constexpr int hitch_buckets = 4;
constexpr int hitch_groups = 3;
constexpr size_t bucket_text = 200;

// The level belongs to the activity that began at since; a slot whose start time differs is taken
// as a new activity and starts again at level 0.
struct SlotWatch {
    f64 since = -1;
    int level = 0;  // 0 not reported, 1 reported once, 2 reported again
};

// A bucket with ms at 0 is free, and its text then has no meaning.
struct HitchBucket {
    char text[bucket_text];
    f64 ms;
};

struct HitchGroup {
    HitchBucket buckets[hitch_buckets];
    f64 other;
};

struct HitchRecord {
    u32 frame;
    u32 samples;
    HitchGroup groups[hitch_groups];
};

// The order must match the group indexes that native_hitch_report fills.
constexpr const char* group_labels[hitch_groups] = {"the main thread", "the GX thread", "the game's thread"};

struct WatchdogState {
    SlotWatch slots[native_activity_slot_count];
    f64 gpu_lost_seen = 0;
    // hitch report
    HitchRecord current{};
    HitchRecord previous{};
    f64 last_call = 0;
    u32 slow_seen = 0;
    bool window_open = false;
    f64 window_start = 0;
    int listed = 0;
    int not_listed = 0;
};

WatchdogState W;

// Buckets fill from the front and are not freed singly, so reaching a free one proves that the
// text is not in the group yet. Once all four hold other texts, a fifth text's time goes to other.
void add_to_group(HitchGroup& g, const char* text, f64 weight) {
    for (auto& b : g.buckets) {
        // Stored texts are cut to 199 characters, so only that many are compared; a longer text
        // still finds its own bucket.
        if (b.ms > 0 && std::strncmp(b.text, text, bucket_text - 1) == 0) {
            b.ms += weight;
            return;
        }
        if (b.ms <= 0) {
            std::snprintf(b.text, bucket_text, "%s", text);
            b.ms = weight;
            return;
        }
    }
    g.other += weight;
}

void print_hitch_line(const HitchRecord& r, f64 ms, u32 frame) {
    char line[4096];
    size_t len = 0;
    auto put = [&](const char* fmt, auto... args) {
        if (len >= sizeof line - 1) return;
        int n = std::snprintf(line + len, sizeof line - len, fmt, args...);
        // snprintf returns the length it wanted, not what fitted. The clamp keeps len inside the
        // buffer, and later pieces are then dropped.
        if (n > 0) len = std::min(sizeof line - 1, len + size_t(n));
    };
    put("native: a frame took %.0f ms (frame %u):", ms, frame);
    for (int g = 0; g < hitch_groups; g++) {
        put("%s %s:", g == 0 ? "" : ";", group_labels[g]);
        bool first = true;
        for (const auto& b : r.groups[g].buckets) {
            if (b.ms <= 0) continue;
            put("%s%s ~%.0f ms", first ? " " : ", ", b.text, b.ms);
            first = false;
        }
        if (r.groups[g].other > 0) put("%sother things ~%.0f ms", first ? " " : ", ", r.groups[g].other);
    }
    log_printf("%s\n", line);
}

void print_stall(int i, const char* text, f64 seconds, const char* still) {
    log_printf("watchdog: %s has been %s for %.0f s%s\n", native_activity_labels[i], text, seconds, still);
    native_print_activity();
    std::fflush(stderr);
}

}  // namespace

void native_watchdog_reset() {
    W = WatchdogState{};
}

// The stall check comes before the records are rolled over, so that the samples of a frame that
// has just ended are usually still in current.
void native_hitch_report(f64 now) {
    if (!W.window_open) {
        W.window_open = true;
        W.window_start = now;
    } else if (now - W.window_start >= 60.0) {
        if (W.not_listed)
            log_printf("native: %d more frames over 200 ms in the last minute (not listed: 10 a minute)\n",
                       W.not_listed);
        W.listed = W.not_listed = 0;
        W.window_start = now;
    }

    u32 slow = gsp_frame_stats.stall_count.load();
    if (slow != W.slow_seen) {
        W.slow_seen = slow;
        u32 s = gsp_frame_stats.stall_frame.load();
        f64 d = gsp_frame_stats.stall_ms.load();
        // A record carries the frame count seen while sampling, which is one less than the number
        // of the frame in progress: samples taken at count 41 explain frame 42. The previous
        // record serves when the count moved on a pass before the stall was seen.
        const HitchRecord* r = W.current.frame + 1 == s    ? &W.current
                               : W.previous.frame + 1 == s ? &W.previous
                                                           : nullptr;
        if (r && r->samples) {
            if (W.listed < hitch_lines_per_minute) {
                print_hitch_line(*r, d, s);
                W.listed++;
            } else {
                W.not_listed++;
            }
        }
    }

    u32 frames = gsp_frame_stats.frames.load();
    if (frames != W.current.frame) {
        W.previous = W.current;
        W.current = HitchRecord{};
        W.current.frame = frames;
    }

    f64 dt = (now - W.last_call) * 1000.0;
    // Kept up to date before the early returns, so that the first sample of a late frame does not
    // count the time of the passes that took none.
    W.last_call = now;
    f64 start = gsp_frame_stats.frame_start_ms.load();
    f64 into = now * 1000.0 - start;
    if (start <= 0 || into < 50.0) return;
    // Only time past the first 50 ms counts. Passes at 60 and 85 ms into a frame, 25 ms apart, add
    // 10 and 25, together the 35 ms past the mark. The cap of 100 bounds a sample after a long gap
    // or a reset, when last_call is 0.
    f64 weight = std::min(std::min(dt, into - 50.0), 100.0);
    if (weight <= 0) return;
    const char* main_text = native_activity_slots[0].text.load();
    const char* gx_text = native_activity_slots[1].text.load();
    char game[bucket_text];
    kernel_describe_main_thread(game, sizeof game);
    add_to_group(W.current.groups[0], main_text ? main_text : "waiting for the next VBlank tick", weight);
    add_to_group(W.current.groups[1], gx_text ? gx_text : "idle (no GX command to run)", weight);
    add_to_group(W.current.groups[2], game, weight);
    W.current.samples++;
}

void native_watchdog_step(f64 now) {
    log_flush_tick();
    bool running = native_game_running.load();
    if (running) native_hitch_report(now);

    if (const char* by = video_vk_lost_by()) {
        if (W.gpu_lost_seen == 0) W.gpu_lost_seen = now;
        // The first sighting only starts the grace time. Once that is over, each pass asks
        // native_gpu_lost_take again until it agrees to the exit.
        if (now - W.gpu_lost_seen >= gpu_lost_grace_s) {
            static char text[256];
            std::snprintf(text, sizeof text, "the GPU was lost (seen by %s), and its driver kept the game from closing",
                          by);
            if (native_gpu_lost_take()) native_gpu_lost_exit(text);
        }
    }

    for (int i = 0; i < native_activity_slot_count; i++) {
        const ActivitySlot& s = native_activity_slots[i];
        const char* text = s.text.load();
        if (!text) continue;
        f64 since = s.since.load();
        SlotWatch& w = W.slots[i];
        if (since != w.since) w.level = 0;
        f64 lasted = now - since;
        // An activity is reported at most twice. One that began at second 10 is reported at about
        // 15 and again at about 70, then stays quiet until its start time changes.
        if (w.level == 1 || w.level == 2) {
            if (w.level == 1 && lasted >= stall_again_s) {
                print_stall(i, text, lasted, " (still)");
                w.level = 2;
            }
        } else if (lasted >= stall_first_s) {
            w.since = since;
            w.level = 1;
            print_stall(i, text, lasted, "");
            // The kernel and GPU dumps come with the first report alone, and only while a game
            // runs.
            if (running) {
                kernel_hang_dump();
                gsp_hang_dump();
            }
            std::fflush(stderr);
        }
    }
}

void native_watchdog(void*) {
    for (;;) {
        plat::sleep_precise(watchdog_period_s);
        native_watchdog_step(native_now());
    }
}
