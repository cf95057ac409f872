// The game view's per-frame driver. The aspect and the zoom ease on the
// presenter's own time; the view's rectangle is computed in single
// precision, so that a 16:9 view of a 1920-wide window is 1080 rows high
// and not one short.
#include "game/view/frame.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/log.h"
#include "base/settings.h"
#include "game/extras.h"
#include "game/guest_read.h"
#include "game/view.h"
#include "game/view/area.h"
#include "game/view/state.h"
#include "game/view/wide.h"
#include "guest/cpu/release.h"
#include "platform/clock.h"
#include "platform/system.h"

std::atomic<f32> embr_view_aspect{1.7777778f};
std::atomic<f32> embr_view_zoom{1.0f};
std::atomic<bool> embr_scene_exempt{false};

namespace {

constexpr f32 aspect_4_3 = 1.3333334f, aspect_5_3 = 1.6666666f, aspect_16_10 = 1.6f, aspect_16_9 = 1.7777778f,
              aspect_32_9 = 3.5555556f;
// One frame counts as at most a tenth of a second, so a long pause does not finish an ease in one
// jump. The floor is the least the aspect moves per eased frame; without it the steps would shrink
// with the distance and the ease would take very long to arrive.
constexpr f64 dt_limit_s = 0.1, aspect_ease_s = 0.3, aspect_ease_floor = 0.002;
constexpr f64 zoom_rate = 8.0, zoom_snap = 0.001;
constexpr f32 zoom_low = 0.5f, zoom_high = 2.0f;
constexpr f64 trace_every_s = 1.0;

// The exempt scene keeps the game's own camera: the second world's field,
// scene 38.
constexpr u8 exempt_kind = 1;
constexpr i32 exempt_scene = 38;

// The game's records the player trace reads.
constexpr u32 player_data_pointer_at = 0x70FB60, camera_manager_at = 0x708998;

std::atomic<f64 (*)()> g_clock{nullptr};
std::atomic<bool> g_active{false};
std::atomic<f32> g_rect[4] = {0.0f, 0.0f, 0.0f, 0.0f};

// The presenter's thread's own.
struct Frame {
    // Zero means no frame has run yet, so the next one takes its targets without easing.
    f64 last_time = 0;
    f32 aspect = aspect_16_9;
    f32 zoom = 1.0f;
    f32 logged_zoom = 1.0f;
    // Far enough in the past that the first trace line is due at once.
    f64 last_trace = -1e300;
    bool trace_read = false, trace_on = false;
};
Frame g;

// Values below 2^23 have a fraction; larger ones are whole already.
f32 whole(f32 v) {
    return std::fabs(v) < 8388608.0f ? std::floor(v) : v;
}

// The 4:3 setting wins over the widescreen one. Otherwise the window's own shape is followed
// between two limits: a 1920x1200 window (1.6) gives 1.6 with the 16:10 setting and 16:9 without
// it. A window with no height skips the division.
f32 aspect_target(f32 width, f32 height) {
    if (embr_setting_aspect_4_3.load()) return aspect_4_3;
    if (!embr_setting_widescreen.load()) return aspect_5_3;
    if (height <= 0) return aspect_16_9;
    const f32 lo = embr_setting_fill_16_10.load() ? aspect_16_10 : aspect_16_9;
    // The opening cutscene is held to 16:9 even with the ultrawide setting on, so the view eases
    // in when it starts and out when it ends.
    const f32 hi = embr_setting_ultrawide.load() && !embr_opening_cutscene() ? aspect_32_9 : aspect_16_9;
    return std::min(hi, std::max(lo, width / height));
}

// The step is a share of the distance left plus the floor. From 1.778 toward 3.556 in 1/60 s that
// is 1.778 * 0.0556 + 0.002, about 0.101. The min and max stop at the target exactly, so the
// equality test ends the ease. No elapsed time, as on a repeated or earlier timestamp, goes
// straight to the target.
f32 ease_aspect(f32 a, f32 target, f64 dt) {
    if (a <= 0 || dt == 0) return target;
    if (a == target) return a;
    const f64 step = std::fabs(f64(target) - a) * (dt / aspect_ease_s) + aspect_ease_floor;
    if (a < target) return f32(std::min(f64(target), a + step));
    return f32(std::max(f64(target), a - step));
}

// Reads the exempt flag, so embr_view_frame must store this frame's value before it eases the
// zoom.
bool in_play(EmbrScreenState s) {
    static constexpr u32 skip_prompt[] = {embr_key_dim, embr_key_skip_prompt};
    if (s != embr_state_play && !embr_view_world_shown()) return false;
    if (s == embr_state_menu && embr_state_has_keys(skip_prompt, 2)) return false;
    return !embr_scene_exempt.load() && !embr_3ds_mode;
}

void ease_zoom(EmbrScreenState s, f64 dt) {
    const bool play = in_play(s);
    const f32 target = play ? std::clamp(embr_setting_camera_zoom.load(), zoom_low, zoom_high) : 1.0f;
    if (dt > 0) {
        // The exponential makes the ease independent of the frame rate: at 60 frames a second each
        // frame covers 1 - exp(-8/60), about 12.5% of the distance left, and two half-length
        // frames cover the same as one.
        g.zoom = f32(g.zoom + (target - g.zoom) * (1 - std::exp(-zoom_rate * dt)));
        // An exponential ease only nears its target. The snap makes the two equal, which the log
        // condition below waits for.
        if (std::fabs(target - g.zoom) < zoom_snap) g.zoom = target;
    } else {
        g.zoom = target;
    }
    // Logged on arrival, and not again for the same value, so one zoom change gives one line and
    // not one per eased frame.
    if (g.zoom == target && std::fabs(g.zoom - g.logged_zoom) > zoom_snap) {
        log_printf("[settings] camera zoom %.2f%s\n", double(g.zoom), play ? "" : " (out of play: the game's own)");
        g.logged_zoom = g.zoom;
    }
    embr_view_zoom.store(g.zoom);
}

void tell_menus(EmbrScreenState s) {
    const EmbrScreenState again = embr_state_classify();
    const bool shown = embr_overlay_shown() && again != embr_state_title && again != embr_state_paintings &&
                       again != embr_state_minigame;
    int layout = 1, icons = 1;
    // Both values start at 1. The layout drops to 0 in play or a minigame with neither a counted
    // overlay nor the dim; the icons need the overlay there, and also in a menu that is hidden.
    if (s == embr_state_play || s == embr_state_minigame) {
        layout = shown || embr_overlay_dimmed() ? 1 : 0;
        icons = shown ? 1 : 0;
    } else if (embr_state_menu_hidden()) {
        icons = shown ? 1 : 0;
    }
    embr_buttons_set_menus(layout, icons);
}

void player_trace() {
    if (!g.trace_read) {
        g.trace_read = true;
        g.trace_on = plat::env_get("VXN_EMBR_PLAYERDBG") != nullptr;
    }
    if (!g.trace_on) return;
    const f64 now = embr_view_now();
    if (now - g.last_trace < trace_every_s) return;
    g.last_trace = now;
    // A null address gives 0 without a read, so a broken pointer chain shows up as zeros in the
    // line.
    auto word_at = [](u32 address) {
        u32 v = 0;
        if (address) embr_guest_read32(address, &v);
        return v;
    };
    const u32 data = word_at(release_addr(player_data_pointer_at));
    const u32 player = data ? word_at(data + 16) : 0, action = data ? word_at(data + 20) : 0;
    char part[96];
    std::snprintf(part, sizeof part, "playerdbg: PlayerData %08x player %08x action %08x", data, player, action);
    std::string line = part;
    u8 hp = 0, hp_max = 0;
    // Both bytes must be readable, else the line leaves the hit points out.
    if (player && embr_guest_read8(player + 0x598, &hp) && embr_guest_read8(player + 0x599, &hp_max)) {
        std::snprintf(part, sizeof part, " hp %u of %u", unsigned(hp), unsigned(hp_max));
        line += part;
    }
    u16 id = 0;
    if (action && embr_guest_read16(action + 0x42, &id)) {
        std::snprintf(part, sizeof part, " action id %d", int(i16(id)));
        line += part;
    }
    std::snprintf(part, sizeof part, " camera mgr %08x\n", word_at(release_addr(camera_manager_at)));
    line += part;
    log_printf("%s", line.c_str());
}

void keep_rect(const ViewRect& r) {
    g_rect[0].store(r.x);
    g_rect[1].store(r.y);
    g_rect[2].store(r.width);
    g_rect[3].store(r.height);
}

}  // namespace

// Tries the full width first and falls back to the full height when that is too tall. A 2560x1080
// window at 16:9 would need 1440 rows, so the view becomes 1920x1080 at x = 320. An odd remainder
// leaves its extra pixel on the right or at the bottom, because the offsets round down.
ViewRect embr_view_fit(f32 aspect, f32 width, f32 height) {
    f32 h = whole(width / aspect), w = width;
    if (h > height) {
        w = whole(aspect * height);
        h = height;
    }
    return ViewRect{whole((width - w) / 2), whole((height - h) / 2), w, h};
}

ViewRect embr_view_rect() {
    return ViewRect{g_rect[0].load(), g_rect[1].load(), g_rect[2].load(), g_rect[3].load()};
}

void embr_view_set_clock(f64 (*now)()) {
    g_clock.store(now);
}

f64 embr_view_now() {
    f64 (*clock)() = g_clock.load();
    return clock ? clock() : plat::monotonic_seconds();
}

// The order matters: the state is classified once for the steps below, the exempt flag is stored
// before the zoom reads it, and the aspect is eased before the rectangle is fitted with it.
void embr_view_frame(const u8*, f64 time, u32, f32 width, f32 height, f32 view[4], f32 touch[4]) {
    const EmbrScreenState s = embr_state_classify();
    embr_state_line_step(s, time);
    player_trace();
    if (embr_cheats_installed()) embr_cheats_step(embr_setting_cheats.load());

    u8 kind = 0;
    i32 scene = 0;
    // The kind and scene are compared after a successful read; a failed one clears the exemption.
    embr_scene_exempt.store(embr_scene_read(&kind, &scene) && kind == exempt_kind && scene == exempt_scene);

    const f32 target = aspect_target(width, height);
    f64 dt = 0;
    // A timestamp that runs backwards counts as no time passed.
    if (g.last_time > 0) dt = std::clamp(time - g.last_time, 0.0, dt_limit_s);
    g.aspect = g.last_time > 0 ? ease_aspect(g.aspect, target, dt) : target;
    g.last_time = time;
    embr_view_aspect.store(g.aspect);

    ease_zoom(s, dt);
    tell_menus(s);

    const ViewRect r = embr_view_fit(g.aspect, width, height);
    view[0] = r.x;
    view[1] = r.y;
    view[2] = r.width;
    view[3] = r.height;
    for (int i = 0; i < 4; i++) touch[i] = 0;
    keep_rect(r);
}

// Fits the aspect published by the last frame into the given size. It neither advances the ease
// nor changes the rectangle embr_view_rect returns.
void embr_view_layout(f32 width, f32 height, f32 top[4], f32 bottom[4]) {
    const ViewRect r = embr_view_fit(embr_view_aspect.load(), width, height);
    top[0] = r.x;
    top[1] = r.y;
    top[2] = r.width;
    top[3] = r.height;
    for (int i = 0; i < 4; i++) bottom[i] = 0;
}

void embr_view_set_active(int on) {
    g_active.store(on != 0);
}

int embr_view_active() {
    return g_active.load() ? 1 : 0;
}

int embr_view_original() {
    return embr_3ds_mode ? 1 : 0;
}

void embr_view_reset_for_test() {
    // This clears the trace switch too, so the environment is read again.
    g = Frame{};
    g_active.store(false);
    keep_rect(ViewRect{0, 0, 0, 0});
    embr_view_aspect.store(aspect_16_9);
    embr_view_zoom.store(1.0f);
    embr_scene_exempt.store(false);
    g_clock.store(nullptr);
    embr_state_reset_for_test();
    embr_area_reset_for_test();
    embr_wide_reset_for_test();
}
