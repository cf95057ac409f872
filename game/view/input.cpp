// The game view's input (input.h): the mouse's touch point through the
// picture's placement, the pad's step each input pass (the pull-up toggle,
// the Gear control, the cutscene's skip, the marker and the touch screen's
// buttons), the touch mode and the controls held back.
#include "game/view/input.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/log.h"
#include "base/settings.h"
#include "game/view.h"
#include "game/view/frame.h"
#include "game/view/state.h"
#include "game/view/touch.h"
#include "gpu/view/pica_view.h"

std::atomic<bool> embr_input_hold{false};
std::atomic<bool> embr_touch_pulled_up{false};

namespace {

// The pad word's bits.
constexpr u32 pad_a = 0x1, pad_b = 0x2, pad_select = 0x4, pad_start = 0x8;
constexpr u32 pad_right = 0x10, pad_left = 0x20, pad_up = 0x40, pad_down = 0x80;
constexpr u32 pad_r = 0x100, pad_l = 0x200;
constexpr u32 pad_gear = 0x2000, pad_zl = 0x4000, pad_touch_control = 0x8000;
constexpr u32 pad_circle_right = 0x10000000, pad_circle_left = 0x20000000;
constexpr u32 pad_circle_up = 0x40000000, pad_circle_down = 0x80000000;
// Buttons that make a held ZL a combination, not a toggle.
constexpr u32 zl_combination = 0xF0F;
// What the game keeps of the word while a touch goes on.
constexpr u32 kept_while_touching = 0xFFFF000;

constexpr f64 dt_limit_s = 0.05, fixed_touch_s = 0.12;
constexpr f32 stick_dead = 0.18f, marker_speed = 260;
constexpr f32 pull_x = 343, pull_y = 34, pull_radius = 22;
constexpr i32 map_tab_x = 29, map_tab_y = 227;
constexpr f32 band_low = 205, split_band = 200;
constexpr u32 travel_keys[] = {0x7496ddcc, 0xcff821d2, 0x6a178bc3, 0x24f3c841};

int (*g_overlay_shown)() = nullptr;
std::atomic<void (*)(i32*, i32*, i32*, i32*)> g_sticks{nullptr};

// The pad's touch state (the input pass's, and the window events' release
// request).
struct PadTouch {
    bool called = false;
    f64 last = 0;
    // Held in the last call: true at the start, so that a button held then
    // does not count as pressed.
    bool zl = true, b = true, gear = true, a_or_start = true;
    bool l = false, r = false;
    // The ZL "held" at the start is used: letting it go is no toggle.
    bool zl_used = true, release = false;
    bool b_used = false;
    i32 fixed_x = 0, fixed_y = 0;
    f64 fixed_until = -std::numeric_limits<f64>::infinity();
};
std::mutex g_pad_lock;
PadTouch g_pad;

bool overlay_open() {
    return g_overlay_shown && g_overlay_shown();
}

bool picture_state(EmbrScreenState s) {
    return s == embr_state_title || s == embr_state_paintings || s == embr_state_minigame;
}

bool has_key(u32 key) {
    return embr_state_has_keys(&key, 1) != 0;
}

bool travel_chosen() {
    if (embr_state_classify() != embr_state_play) return false;
    for (u32 k : travel_keys)
        if (has_key(k)) return true;
    return false;
}

// A stick's axis, shaped: a dead zone of 0.18 and a square beyond it.
f32 shaped(i32 axis) {
    const f32 v = f32(axis) / 32768.0f;
    const f32 m = std::fabs(v);
    if (m < stick_dead) return 0;
    const f32 s = (std::min(m, 1.0f) - stick_dead) / (1 - stick_dead);
    return std::copysign(s * s, v);
}

bool near_pull(f32 x, f32 y) {
    return std::hypot(x - pull_x, y - pull_y) <= pull_radius;
}

void fix_touch(PadTouch& p, i32 x, i32 y, f64 now) {
    p.fixed_x = x;
    p.fixed_y = y;
    p.fixed_until = now + fixed_touch_s;
}

// The pulled-up screen stays up unless a weathervane's travel was chosen.
bool stays_up() {
    if (travel_chosen()) {
        log_printf("[input] the touch screen put away (a weathervane chosen: Wenna flies there)\n");
        return false;
    }
    return true;
}

// Step 3: the ZL toggle and what the state does to the pulled-up screen.
// Whether it is pulled up for the rest of the call.
bool zl_step(PadTouch& p, u32 word, bool zl, EmbrScreenState s, bool open) {
    if (zl && !p.zl) p.zl_used = false;
    if (zl && ((word & zl_combination) || open)) p.zl_used = true;
    if (p.release) {
        p.release = false;
        p.zl_used = true;
    }
    const bool toggle = p.zl && !zl && !p.zl_used;
    bool up = embr_touch_pulled_up.load();
    if (embr_3ds_mode) {
        up = false;
    } else if (s != embr_state_play) {
        if (up && s != embr_state_elsewhere) {
            log_printf("[input] the touch screen put away (a menu)\n");
            up = false;
        }
    } else if (open) {
        // The settings are open: nothing changes.
    } else if (zl && !p.zl_used) {
        if (up) up = stays_up();
    } else if (toggle && !up) {
        if (has_key(embr_key_dim)) {
            log_printf("[input] the touch screen left alone (ZL: the pad's Back): a dialog or the pause\n");
        } else {
            log_printf("[input] the touch screen %s (ZL: the pad's Back)\n", "pulled up");
            up = stays_up();
        }
    } else if (toggle) {
        log_printf("[input] the touch screen %s (ZL: the pad's Back)\n", "put away");
        up = false;
    } else if (up && (word & pad_b) && !p.b && embr_overlay_elements.bottom_bar_low.load() &&
               !embr_state_map_special()) {
        p.b_used = true;
        log_printf("[input] the touch screen put away (B)\n");
        up = false;
    } else if (up) {
        up = stays_up();
    }
    embr_touch_pulled_up.store(up);
    return up && s == embr_state_play;
}

// Step 8: the marker moved by the sticks (with the D-pad and the Circle
// Pad's directions while pulled up).
void move_marker(u32 word, bool pulled, f64 dt, f64 now) {
    i32 lx = 0, ly = 0, rx = 0, ry = 0;
    if (auto sticks = g_sticks.load()) sticks(&lx, &ly, &rx, &ry);
    f32 j = shaped(rx), l = shaped(ry);
    if (pulled) {
        if (j == 0 && l == 0) {
            j = shaped(lx);
            l = shaped(ly);
        }
        if (word & (pad_right | pad_circle_right)) j = std::max(j, 0.5f);
        if (word & (pad_left | pad_circle_left)) j = std::min(j, -0.5f);
        if (word & (pad_up | pad_circle_up)) l = std::max(l, 0.5f);
        if (word & (pad_down | pad_circle_down)) l = std::min(l, -0.5f);
    }
    if (j == 0 && l == 0) return;
    TouchMarker& m = embr_touch_marker;
    const f32 xmax = embr_map_pulled_up() ? 365 : 319;
    m.x.store(std::clamp(m.x.load() + j * marker_speed * f32(dt), 0.0f, xmax));
    m.y.store(std::clamp(m.y.load() - l * marker_speed * f32(dt), 0.0f, 239.0f));
    m.last.store(now);
}

// The touch at the marker, which is pressed now.
int touch_at_marker(f64 now, i32* x, i32* y) {
    TouchMarker& m = embr_touch_marker;
    m.pressed.store(true);
    m.last.store(now);
    const f32 mx = m.x.load(), my = m.y.load();
    if (embr_map_pulled_up()) {
        if (near_pull(mx, my)) {
            *x = map_tab_x;
            *y = map_tab_y;
            return 1;
        }
        if (mx >= 320 || my >= band_low) return 0;
    } else {
        if (mx >= 320) return 0;
        if (my >= band_low && embr_touch_band_in_use()) return 0;
    }
    *x = i32(std::trunc(mx));
    *y = i32(std::trunc(my));
    return 1;
}

}  // namespace

void embr_input_set_overlay_shown(int (*shown)()) {
    g_overlay_shown = shown;
}

void embr_input_set_sticks(void (*sticks)(i32*, i32*, i32*, i32*)) {
    g_sticks.store(sticks);
}

// The controls come back once the settings are closed and every input is
// let go, so that a button still held from the menu never reaches the game.
void embr_input_give_back(f32, f32, int anything_held) {
    if (!embr_input_hold.load() || anything_held || overlay_open()) return;
    if (embr_input_hold.exchange(false))
        log_printf("[input] the game has the controls again (the settings closed, nothing held)\n");
}

int embr_input_held_back() {
    return embr_input_hold.load() ? 1 : 0;
}

void embr_input_release_touch() {
    std::lock_guard<std::mutex> hold(g_pad_lock);
    g_pad.release = true;
}

int embr_input_touch_mode() {
    const EmbrScreenState s = embr_state_classify();
    if (!embr_overlay_shown() || picture_state(s) || embr_3ds_mode || overlay_open()) return 0;
    return embr_touch_pulled_up.load() && s == embr_state_play ? 2 : 1;
}

int embr_touch_mouse_allowed() {
    const EmbrScreenState s = embr_state_classify();
    if (s != embr_state_play && s != embr_state_minigame) return 0;
    if (embr_overlay_shown() && !picture_state(embr_state_classify())) return 0;
    return overlay_open() ? 0 : 1;
}

int embr_touch_from_window(f32 wx, f32 wy, f32, f32, i32* touch_x, i32* touch_y) {
    if (!embr_overlay_shown() || picture_state(embr_state_classify())) return 0;
    const ViewRect r = embr_view_rect();
    if (!(r.width >= 1 && r.height >= 1)) return 0;
    TouchPlacement p;
    embr_touch_place(&p);
    if (!(p.scale_x > 0 && p.scale_y > 0)) return 0;
    const f32 X = (wx - r.x) / r.width * 400, Y = (wy - r.y) / r.height * 240;
    const f32 u = 400 - X - p.offset_y;
    f32 tx = 320 - u / p.scale_y;
    const f32 ty = 240 - (240 - Y - p.offset_x) / p.scale_x;
    // A split menu's bottom band is drawn centred.
    const f32 shift = 200 - (p.offset_y + 160 * p.scale_y);
    if (ty >= split_band && shift != 0 && embr_touch_split().side != 0) tx = 320 - (u - shift) / p.scale_y;
    bool hit = false;
    if (embr_map_pulled_up()) {
        if (near_pull(tx, ty)) {
            *touch_x = map_tab_x;
            *touch_y = map_tab_y;
            return 1;
        }
        hit = ty < band_low && tx >= 0 && tx < 320 && ty >= 0;
    } else if (ty < band_low) {
        hit = tx >= 0 && tx < 320 && ty >= 0;
    } else {
        hit = !embr_touch_band_in_use() && tx >= 0 && tx < 320 && ty < 240;
    }
    if (!hit) return 0;
    *touch_x = i32(std::trunc(tx));
    *touch_y = i32(std::trunc(ty));
    return 1;
}

int embr_input_touch_from_pad(u32* word, i32* x, i32* y) {
    std::lock_guard<std::mutex> hold(g_pad_lock);
    PadTouch& p = g_pad;
    const f64 now = embr_view_now();
    const f64 dt = p.called ? std::clamp(now - p.last, 0.0, dt_limit_s) : 0;
    p.called = true;
    p.last = now;
    const bool zl = *word & pad_zl, gear = *word & pad_gear, touch_control = *word & pad_touch_control;
    *word &= ~(pad_gear | pad_zl | pad_touch_control);
    const EmbrScreenState s = embr_state_classify();
    const bool own = !embr_3ds_mode, open = overlay_open();

    const bool pulled = zl_step(p, *word, zl, s, open);
    // B after a put-away by B stays with the view until it is let go.
    const bool b = *word & pad_b;
    p.b = b;
    p.zl = zl;
    if (p.b_used) {
        if (b)
            *word &= ~pad_b;
        else
            p.b_used = false;
    }

    const bool fresh_gear = gear && !p.gear;
    p.gear = gear;
    if (pulled && own && !open) {
        *word &= ~pad_select;
        if (fresh_gear) log_printf("[input] the Gear control (LT) left alone: the map is up\n");
    } else if (fresh_gear && own && s == embr_state_play && !embr_touch_pulled_up.load() && !open) {
        fix_touch(p, 112, 225, now);
        log_printf("[input] the touch screen's Gear (the Gear control: LT)\n");
    }

    const bool a_or_start = *word & (pad_a | pad_start);
    if (a_or_start && !p.a_or_start && own && !open && embr_state_classify() == embr_state_menu) {
        const u32 skip[] = {embr_key_dim, embr_key_skip_prompt};
        if (embr_state_has_keys(skip, 2)) {
            fix_touch(p, 160, 120, now);
            log_printf("[input] the cutscene's Skip touched (A or Start)\n");
        }
    }
    p.a_or_start = a_or_start;

    const bool fixed = now < p.fixed_until;
    auto give_fixed = [&] {
        // The game sees the touch alone while it lasts.
        *word &= kept_while_touching;
        *x = p.fixed_x;
        *y = p.fixed_y;
        return 1;
    };
    TouchMarker& m = embr_touch_marker;
    if (!embr_overlay_shown() || picture_state(s) || !own || open) {
        m.pressed.store(false);
        return fixed ? give_fixed() : 0;
    }

    move_marker(*word, pulled, dt, now);

    const bool bar = embr_overlay_elements.bottom_bar_low.load() && !embr_state_map_special();
    const bool l = *word & pad_l, r = *word & pad_r;
    if (bar && pulled) {
        if (l && !p.l) {
            fix_touch(p, 112, 225, now);
            log_printf("[input] the touch screen's %s (%s)\n", "Gear", "L");
        } else if (r && !p.r) {
            fix_touch(p, 240, 225, now);
            log_printf("[input] the touch screen's %s (%s)\n", "Items", "R");
        }
    }
    p.l = l;
    p.r = r;

    if (now < p.fixed_until) return give_fixed();
    const u32 kept = kept_while_touching | (bar ? 0 : pad_b);
    if (touch_control) {
        if (pulled) *word &= kept;
        return touch_at_marker(now, x, y);
    }
    if (!pulled) {
        m.pressed.store(false);
        return 0;
    }
    const bool a = *word & pad_a;
    *word &= kept;
    if (a) return touch_at_marker(now, x, y);
    m.pressed.store(false);
    return 0;
}

void embr_input_reset_for_test() {
    {
        std::lock_guard<std::mutex> hold(g_pad_lock);
        g_pad = PadTouch{};
    }
    g_overlay_shown = nullptr;
    g_sticks.store(nullptr);
    embr_input_hold.store(false);
    embr_touch_pulled_up.store(false);
}
